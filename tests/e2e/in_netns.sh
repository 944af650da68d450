#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so a browser under
# test cannot reach anything else; runs it as it is where namespaces are not allowed.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "in_netns: no network namespace here, running in the shared one" >&2
exec "$@"
