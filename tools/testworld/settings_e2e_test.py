#!/usr/bin/env python3
"""A routing change while connected, end to end in a test world.

Connects through `qorvsctl session --watch` (as lifecycle_test.py does), then
excludes the origin's domain from the tunnel. The change must show as
"pending" and leave the running core alone: the origin, asked by name, still
sees the node. After "reconnect" nothing is pending and the new core routes
that domain outside the tunnel (the origin sees the client), while the same
origin asked by address still goes through the tunnel.

Exits 77 (skipped) when not root or without `ip netns`. Every wait is bounded.
"""

import json
import os
import sys

from lifecycle_test import (Session, check, connect_and_check, failures, in_client, run_in_world, sign_in,  # noqa: E402
                            status_is, tunnel, whoami)

ORIGIN_NAME = "origin.qorv.test"


def whoami_by_name(world):
    r = in_client(world, ["curl", "-sS", "--max-time", "8", "http://%s/whoami" % ORIGIN_NAME])
    return r.stdout.strip() if r.returncode == 0 else "curl failed: " + r.stderr.strip()


def pending(v):
    return v.get("connection", {}).get("pending")


def run(world, s):
    if not sign_in(s, world):
        return
    location = world["locations"]["shadowsocks"]
    s.wait_view(lambda v: any(l.get("id") == location for l in v.get("locations", [])))
    # The geo data the sign-in fetches is part of what a tunnel runs with:
    # a tunnel started before it is installed is rightly pending after.
    check(s.wait_view(lambda v: (v.get("connection", {}).get("geoData") or {}).get("installed")) is not None,
          "the geo data is installed before the first connect")
    if not connect_and_check(s, world, location, "shadowsocks"):
        return
    tunnelled, direct = world["origin"]["peer_tunnelled"], world["origin"]["peer_direct"]
    check(not pending(s.latest()), "a fresh tunnel has nothing pending")
    check(whoami_by_name(world) == tunnelled, "by name, the origin sees the node before the change")

    answer = s.call("setRouting", {"serviceRules": False, "domains": [ORIGIN_NAME.upper()]})
    view = answer.get("result", {})
    check(pending(view) is True, "setRouting while connected answers pending: %s" % view.get("connection"))
    check(view.get("connection", {}).get("domains") == [ORIGIN_NAME], "the domain is stored normalised")
    check(tunnel(view).get("status") == "connected", "the change alone leaves the tunnel up")
    check(whoami_by_name(world) == tunnelled, "the running core keeps its routing until reconnect")

    mark = s.mark()
    answer = s.call("reconnect")
    check("result" in answer, "reconnect answers a View: %s" % json.dumps(answer)[:200])
    v = s.wait_view(status_is("connected"), since=mark)
    if not check(v is not None, "connected again after reconnect"):
        return
    check(not pending(v), "nothing is pending after reconnect")
    peer = whoami_by_name(world)
    check(peer == direct, "the new core sends the excluded domain outside the tunnel (%s): got %s" % (direct, peer))
    peer = whoami(world)
    check(peer == tunnelled, "everything else still goes through the tunnel (%s): got %s" % (tunnelled, peer))

    # Back to the service's rules: pending again until the next reconnect.
    view = s.call("setRouting", {"serviceRules": True, "domains": []}).get("result", {})
    check(pending(view) is True, "a second change is pending again")
    mark = s.mark()
    s.call("reconnect")
    v = s.wait_view(lambda v: status_is("connected")(v) and not pending(v), since=mark)
    check(v is not None, "reconnect clears it")
    check(whoami_by_name(world) == tunnelled, "by name, the origin sees the node again")


def in_world(world, workdir):
    with Session(world, os.path.join(workdir, "client")) as s:
        run(world, s)
        rc = s.close()
        check(rc == 0, "the session ends cleanly (rc %s)" % rc)
    return None


def main():
    return run_in_world("qs", in_world)


if __name__ == "__main__":
    sys.exit(main())
