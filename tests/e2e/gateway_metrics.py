"""Reads Prometheus text from stdin with prometheus_client's own parser and prints every sample
as `name{a="x",b="y"} value` (labels sorted), so a test can compare exact figures. Exits 1 when
the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for s in family.samples:
            labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
            name = "%s{%s}" % (s.name, labels) if labels else s.name
            print("%s|%s %r" % (family.type, name, float(s.value)))
except Exception as e:  # any parse failure is the finding
    print("parse error: %s" % e, file=sys.stderr)
    sys.exit(1)
