#!/usr/bin/python3
"""Reads a Prometheus text exposition on stdin with the client library's own parser
and prints its samples as one JSON object: {'name{label="value",...}': value}, labels
sorted by name. Fails on anything the parser refuses, on a sample seen twice and on a
family without a TYPE line."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

text = sys.stdin.read()
typed = {line.split()[2] for line in text.splitlines() if line.startswith("# TYPE ")}
samples = {}
for family in text_string_to_metric_families(text):
    if family.name not in typed and family.name + "_total" not in typed:
        sys.exit("family without TYPE: " + family.name)
    for sample in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
        key = "%s{%s}" % (sample.name, labels)
        if key in samples:
            sys.exit("sample seen twice: " + key)
        samples[key] = sample.value
json.dump(samples, sys.stdout)
