#!/usr/bin/env python3
"""The Grafana dashboard and the alert rules against the metrics the miner serves.

Usage: monitoring_files_test.py --source DIR [--promtool PATH] [unittest options]

The served names are read from the exposition's source (src/core/stats/prometheus.cpp, and the
GPU work counters named in miner_snapshot.cpp), as no cheap run of the miner serves every
family: the per-device ones need a rig. Each check is first shown to catch a file that breaks
its rule.

- every PromQL expression of the dashboard and of the rules parses (promtool checks them as
  rules) and names only served metrics (and `up`, Prometheus's own, in the rules);
- the dashboard has a rig selector over `instance` (multi-select, with "All"), and every
  metric of every panel is filtered by it;
- per-device panels show the hash rate, the temperature and the rejected shares;
- every alert has a `severity` label and `summary` and `description` annotations.
"""

import argparse
import copy
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import yaml

ARGS = None
METRIC = re.compile(r"\bvantorick_[a-z0-9_]+\b")
RIG_MATCHER = 'instance=~"$rig"'


def served_names(source):
    """Every metric name the exposition can serve."""
    with open(os.path.join(source, "src/core/stats/prometheus.cpp")) as f:
        exposition = f.read()
    names = set(re.findall(r'"(vantorick_[a-z0-9_]+)"', exposition))
    # The GPU work counters are "vantorick_" + their event key.
    if '"vantorick_" + std::string(field.eventKey)' in exposition:
        with open(os.path.join(source, "src/core/stats/miner_snapshot.cpp")) as f:
            table = f.read()
        names |= {"vantorick_" + key for key in
                  re.findall(r'(?:COUNT|UCOUNT|SECONDS)\(\w+, "([a-z0-9_]+)"\)', table)}
    return names


def dashboard_expressions(dashboard):
    """(panel title, expression) of every target of every panel, rows' own panels included."""
    found = []
    for panel in dashboard.get("panels", []):
        for inner in [panel] + panel.get("panels", []):
            for target in inner.get("targets", []):
                found.append((inner.get("title"), target.get("expr", "")))
    return found


def dashboard_problems(dashboard, served):
    problems = []
    rig = [v for v in dashboard.get("templating", {}).get("list", []) if v.get("name") == "rig"]
    if len(rig) != 1:
        problems.append("no rig variable")
    else:
        variable = rig[0]
        query = variable.get("query")
        query = query.get("query", "") if isinstance(query, dict) else str(query)
        if variable.get("type") != "query" or not re.fullmatch(
                r"label_values\(vantorick_[a-z0-9_]+, instance\)", query):
            problems.append("the rig variable is not a query of instance: %r" % query)
        if variable.get("multi") is not True or variable.get("includeAll") is not True:
            problems.append("the rig variable is not multi-select with All")
    for panel in dashboard.get("panels", []):
        if panel.get("type") != "row" and not panel.get("targets"):
            problems.append("panel %r has no query" % panel.get("title"))
    for title, expr in dashboard_expressions(dashboard):
        if not METRIC.search(expr):
            problems.append("%r: %r names no metric of the miner" % (title, expr))
        for match in METRIC.finditer(expr):
            name = match.group(0)
            if name not in served:
                problems.append("%r: %s is not served" % (title, name))
            selector = re.match(r"\{([^}]*)\}", expr[match.end():])
            if not selector or RIG_MATCHER not in selector.group(1):
                problems.append("%r: %s is not filtered by the rig" % (title, name))
    used = {m for _, expr in dashboard_expressions(dashboard) for m in METRIC.findall(expr)}
    for wanted in ("vantorick_device_hashrate", "vantorick_device_temperature_celsius",
                   "vantorick_device_shares_rejected_total",
                   "vantorick_shares_rejected_by_reason_total"):
        if wanted not in used:
            problems.append("no panel shows %s" % wanted)
    return problems


def rule_problems(rules, served):
    problems = []
    groups = rules.get("groups", [])
    if [g.get("name") for g in groups] != ["vantorick"]:
        problems.append("the rules are not the one group vantorick")
    for group in groups:
        for rule in group.get("rules", []):
            name = rule.get("alert") or rule.get("record")
            if rule.get("labels", {}).get("severity") not in ("critical", "warning"):
                problems.append("%s: no severity" % name)
            for key in ("summary", "description"):
                if not rule.get("annotations", {}).get(key, "").strip():
                    problems.append("%s: no %s" % (name, key))
            expr = rule.get("expr", "")
            for metric in METRIC.findall(expr):
                if metric not in served:
                    problems.append("%s: %s is not served" % (name, metric))
            if not METRIC.search(expr) and not re.fullmatch(r'up\{job="vantorick"\} == 0', expr):
                problems.append("%s: %r is neither a miner metric nor the scrape's up" %
                                (name, expr))
    return problems


def promtool_problems(expressions):
    """promtool's complaints about the expressions, each checked as a recording rule."""
    rules = {"groups": [{"name": "check", "rules": [
        {"record": "check:%d" % i, "expr": e.replace("$rig", ".*")}
        for i, e in enumerate(expressions)]}]}
    with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
        yaml.safe_dump(rules, f)
    try:
        result = subprocess.run([ARGS.promtool, "check", "rules", f.name], capture_output=True,
                                text=True)
    finally:
        os.unlink(f.name)
    return [] if result.returncode == 0 else [result.stdout + result.stderr]


def read_dashboard():
    with open(os.path.join(ARGS.source, "deploy/grafana-dashboard.json")) as f:
        return json.load(f)


def read_rules():
    with open(os.path.join(ARGS.source, "deploy/prometheus/alerts.yml")) as f:
        return yaml.safe_load(f)


def panel_with(dashboard, metric):
    return next(p for p in dashboard["panels"]
                if any(metric in t["expr"] for t in p.get("targets", [])))


def edit_target(metric, change):
    """A change of the dashboard: `change` rewrites the first expression naming `metric`."""
    def apply(dashboard):
        for target in panel_with(dashboard, metric)["targets"]:
            if metric in target["expr"]:
                target["expr"] = change(target["expr"])
                return
    return apply


def edit_rig(key, value):
    def apply(dashboard):
        next(v for v in dashboard["templating"]["list"] if v["name"] == "rig")[key] = value
    return apply


class Dashboard(unittest.TestCase):
    def setUp(self):
        self.served = served_names(ARGS.source)
        self.dashboard = read_dashboard()

    def test_served_names_are_read_in_full(self):
        # Families of each kind: plain, per device, by reason, and the GPU work counters.
        for name in ("vantorick_hashrate", "vantorick_healthy", "vantorick_device_paused",
                     "vantorick_device_temperature_celsius",
                     "vantorick_shares_rejected_by_reason_total",
                     "vantorick_dataset_cold_builds_completed_total"):
            self.assertIn(name, self.served)
        self.assertGreater(len(self.served), 90)

    def test_every_expression_uses_served_metrics_and_the_rig(self):
        self.assertEqual(dashboard_problems(self.dashboard, self.served), [])
        self.assertGreaterEqual(len(dashboard_expressions(self.dashboard)), 20)

    def test_every_expression_parses(self):
        expressions = [e for _, e in dashboard_expressions(self.dashboard)]
        self.assertEqual(promtool_problems(expressions), [])

    def test_checks_catch_each_fault(self):
        faults = [
            ("an unknown metric",
             edit_target("vantorick_hashrate{", lambda e: e.replace("hashrate", "hash_rate"))),
            ("a metric without the rig",
             edit_target("vantorick_device_hashrate", lambda e: e.replace(RIG_MATCHER, ""))),
            ("the rig as an exact match",
             edit_target("vantorick_pool_connected", lambda e: e.replace("=~", "="))),
            ("one of two metrics without the rig",
             edit_target("vantorick_device_info",
                         lambda e: e.replace('vantorick_device_info{instance=~"$rig"}',
                                             "vantorick_device_info"))),
            ("no per-device temperature",
             lambda d: d["panels"].remove(panel_with(d, "vantorick_device_temperature_celsius"))),
            ("a single-select rig", edit_rig("multi", False)),
            ("a rig without All", edit_rig("includeAll", False)),
            ("a rig over another label",
             edit_rig("query", {"query": "label_values(vantorick_hashrate, job)"})),
            ("no rig variable", lambda d: d["templating"]["list"].pop()),
            ("a panel without a query", lambda d: d["panels"][0].pop("targets")),
        ]
        for what, change in faults:
            with self.subTest(what):
                broken = copy.deepcopy(self.dashboard)
                change(broken)
                self.assertNotEqual(dashboard_problems(broken, self.served), [])
        with self.subTest("a PromQL syntax error"):
            self.assertNotEqual(promtool_problems(['rate(vantorick_hashrate{instance=~"$rig"})']),
                                [])


class AlertRules(unittest.TestCase):
    def setUp(self):
        self.served = served_names(ARGS.source)
        self.rules = read_rules()

    def test_every_rule_is_complete_and_uses_served_metrics(self):
        self.assertEqual(rule_problems(self.rules, self.served), [])
        self.assertEqual(len(self.rules["groups"][0]["rules"]), 9)

    def test_checks_catch_each_fault(self):
        def rule(name):
            return lambda r: next(x for x in r["groups"][0]["rules"] if x["alert"] == name)
        faults = [
            ("no severity", lambda r: rule("VantorickRigDown")(r)["labels"].clear()),
            ("an unknown severity",
             lambda r: rule("VantorickUnhealthy")(r)["labels"].update(severity="page")),
            ("no summary", lambda r: rule("VantorickOnBackupPool")(r)["annotations"].pop("summary")),
            ("no description",
             lambda r: rule("VantorickHashrateLow")(r)["annotations"].pop("description")),
            ("an unknown metric",
             lambda r: rule("VantorickUnhealthy")(r).update(expr="vantorick_health == 0")),
            ("another job's up", lambda r: rule("VantorickRigDown")(r).update(expr="up == 0")),
            ("another group name", lambda r: r["groups"][0].update(name="miner")),
        ]
        for what, change in faults:
            with self.subTest(what):
                broken = copy.deepcopy(self.rules)
                change(broken)
                self.assertNotEqual(rule_problems(broken, self.served), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--promtool", default="promtool")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
