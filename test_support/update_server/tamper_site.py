#!/usr/bin/env python3
"""Turns an honest update site (make_update_site.py's output) into what a hostile or broken server
would serve instead, one case at a time, for the tamper tests of the update road.

Reads one JSON object on standard input:

  {"case": "flipped_byte",
   "out": "/folder",              # the variant's own files go here
   "recipe": {...}, "site": {...},                     # the offered build: recipe and built site
   "installed_recipe": {...}, "installed_site": {...}, # the build the machine has installed
   "depot": "core"}               # the depot whose downloads are tampered with

and prints {"routes": {...}}: the honest routes with the case's changes. Cases:

  rollback                a consistent site of a build older than the installed one ("build_id":
                          that build's id as given, default the installed one's less 1)
  depot_of_another_build  the installed build's signed depot bytes served for the offered build's
                          (whole, xz and as a delta against the cached copy)
  flipped_byte            one byte of the depot flipped (in every form served)
  unknown_key             the depot signed by a key the machine does not know
  details_foreign_host    the details send the depot download to another host
  details_other_build     the details describe another build than the summary offers
  installed_mac_bad_signature  the details name the installed depot (its MAC and size) with the
                          offered depot's signature, which does not fit it
  truncated_delta         the delta form cut in half, the other forms not published
  wrong_delta             a delta from the installed depot to other bytes than the depot's, the
                          other forms not published
  delta_bomb              a delta of a few hundred bytes that expands to 1 GiB, the other forms
                          not published
  extra_depot             the details add a required depot "extra" signed by a key the machine
                          does not know
  extra_capsule_file      the depot, signed by the trusted key, carries one more file whose name
                          climbs out of the depot's folder
  endless_depot           every form of the depot an endless body without a length
  stalled_no_answer       the depot's requests are accepted and never answered
  stalled_mid_body        the depot's answers stop after their first 16 bytes (few enough that
                          libcurl, which measures speed over its last five seconds, sees the
                          stall at once rather than five seconds late on every attempt)
  slow_<doc>_<rate>       the summary, details, keys (content.json) or depot served at 1 or 25
                          bytes a second
  endless_<doc>           the summary, details or keys (content.json) an endless body without a
                          length
  depot_size_<value>      the details state the depot's size as 0, -1 or 1e300
  version                 the honest details with the version the request gives ("version")
  redirect_loop           every form of the depot redirects to itself
  redirect_off_host       every form of the depot redirects to the same path on "off_host"
                          (another name of the same server, given in the request)

The stalled and slow servers publish only whole depots (its ".xz" and delta forms answer 404), so that a
test waits out the stall limits of one form only.
"""

import copy
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_update_site  # noqa: E402

ENDLESS_BYTES = 1 << 30
HOUR_MS = 3600 * 1000


def depot_routes(routes, depot):
    """The route paths of one depot's forms: whole, ".xz" and ".delta-<mac>"."""
    base = "/depots/" + depot
    return [p for p in routes if p == base or p == base + ".xz" or p.startswith(base + ".delta-")]


def serve_forms(routes, depot, capsule, old_capsule, out):
    """Routes every form of `depot` to `capsule`'s bytes: whole, xz, and a delta from `old_capsule`."""
    name = os.path.basename(capsule)
    xz = os.path.join(out, name + ".xz")
    with open(capsule, "rb") as src, open(xz, "wb") as dst:
        subprocess.run(["xz", "-6", "-c"], stdin=src, stdout=dst, check=True)
    delta = os.path.join(out, name + ".delta")
    if old_capsule:
        subprocess.run(["xdelta3", "-e", "-f", "-s", old_capsule, capsule, delta], check=True)
    for path in depot_routes(routes, depot):
        if path.endswith(".xz"):
            routes[path] = {"body_file": xz}
        elif ".delta-" in path:
            routes[path] = {"body_file": delta}
        else:
            routes[path] = {"body_file": capsule}


def vcdiff_varint(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def write_delta_bomb(path, windows=64, window=1 << 24):
    """VCDIFF windows without a source, each one RUN of zeros the size of the window."""
    inst = b"\x00" + vcdiff_varint(window)  # code 0: RUN, its size follows
    encoding = (vcdiff_varint(window) + b"\x00" + vcdiff_varint(1) + vcdiff_varint(len(inst)) + vcdiff_varint(0)
                + b"\x00" + inst)
    with open(path, "wb") as f:
        f.write(b"\xd6\xc3\xc4\x00\x00")
        for _ in range(windows):
            f.write(b"\x00" + vcdiff_varint(len(encoding)) + encoding)


def only_delta(routes, depot, body_file):
    """The delta form served from `body_file`; the whole and xz forms answer 404."""
    for path in depot_routes(routes, depot):
        routes[path] = {"body_file": body_file} if ".delta-" in path else {"status": 404, "body": "not published\n"}


def flipped_copy(capsule, path):
    """A copy of `capsule` at `path` with its middle byte flipped."""
    with open(capsule, "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 0x01
    with open(path, "wb") as f:
        f.write(data)
    return path


def signed_by_unknown_key(capsule, path, out):
    """A copy of `capsule` at `path` and its signature by a fresh key the machine does not know."""
    key = os.path.join(out, "unknown.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                   check=True, capture_output=True)
    with open(capsule, "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    return make_update_site.sign(path, key)


def delta_of(routes, depot):
    for path in depot_routes(routes, depot):
        if ".delta-" in path:
            return routes[path]["body_file"]
    raise SystemExit("no delta of " + depot)


def details_route(site):
    for path in site["routes"]:
        if path.endswith("/details.json"):
            return path
    raise SystemExit("the site has no details document")


def serve_details(routes, site, change):
    details = copy.deepcopy(site["details"])
    change(details)
    routes[details_route(site)] = {"body": json.dumps(details)}


def document_route(site, name):
    for path in site["routes"]:
        if path.endswith("/" + name):
            return path
    raise SystemExit("the site has no " + name)


def whole_depot_only(routes, depot, route):
    """Serves the whole depot by `route` and answers its other forms 404."""
    for path in depot_routes(routes, depot):
        if path != "/depots/" + depot:
            routes[path] = {"status": 404, "body": "not published\n"}
        else:
            routes[path] = route(routes[path])


def depot_entry(details, depot):
    for entry in details["depots"]:
        if entry["name"] == depot:
            return entry
    raise SystemExit("no depot " + depot)


def main():
    request = json.load(sys.stdin)
    case, out, depot = request["case"], request["out"], request.get("depot", "core")
    site, recipe = request["site"], request["recipe"]
    os.makedirs(out, exist_ok=True)
    routes = copy.deepcopy(site["routes"])
    honest = site["depots"][depot]

    if case == "rollback":
        older = copy.deepcopy(request["installed_recipe"])
        older["out"] = os.path.join(out, "older")
        older["build_id"] = request.get("build_id", int(request["installed_recipe"]["build_id"]) - 1)
        older["version"] = older.get("version", "1.0") + "-older"
        for entry in older.get("depots", []):
            entry.pop("old_files", None)
        routes = make_update_site.build_site(older)["routes"]
    elif case == "depot_of_another_build":
        installed = request["installed_site"]["depots"][depot]["path"]
        serve_forms(routes, depot, installed, honest["old_path"], out)
    elif case == "flipped_byte":
        flipped = flipped_copy(honest["path"], os.path.join(out, depot + ".flipped.capsule"))
        serve_forms(routes, depot, flipped, honest["old_path"], out)
    elif case == "unknown_key":
        signature = signed_by_unknown_key(honest["path"], os.path.join(out, depot + ".capsule"), out)

        def resign(details):
            depot_entry(details, depot)["signatures"] = {"version": 1, "signatures": [{"signature": signature}]}
        serve_details(routes, site, resign)
    elif case == "details_foreign_host":
        serve_details(routes, site, lambda d: depot_entry(d, depot).update(
            {"url": "https://updates.example.test/depots/" + depot}))
    elif case == "details_other_build":
        serve_details(routes, site, lambda d: d.update({"buildId": int(recipe["build_id"]) + 1}))
    elif case == "installed_mac_bad_signature":
        installed = request["installed_site"]["depots"][depot]
        serve_details(routes, site, lambda d: depot_entry(d, depot).update(
            {"mac": installed["mac"], "size": installed["size"]}))
    elif case == "truncated_delta":
        with open(delta_of(routes, depot), "rb") as f:
            data = f.read()
        cut = os.path.join(out, depot + ".truncated.delta")
        with open(cut, "wb") as f:
            f.write(data[: len(data) // 2])
        only_delta(routes, depot, cut)
    elif case == "wrong_delta":
        other_path = flipped_copy(honest["path"], os.path.join(out, depot + ".other.capsule"))
        wrong = os.path.join(out, depot + ".wrong.delta")
        subprocess.run(["xdelta3", "-e", "-f", "-s", request["installed_site"]["depots"][depot]["path"], other_path,
                        wrong], check=True)
        only_delta(routes, depot, wrong)
    elif case == "delta_bomb":
        bomb = os.path.join(out, depot + ".bomb.delta")
        write_delta_bomb(bomb)
        only_delta(routes, depot, bomb)
    elif case == "extra_depot":
        extra = os.path.join(out, "extra.capsule")
        signature = signed_by_unknown_key(honest["path"], extra, out)
        routes["/depots/extra"] = {"body_file": extra}
        serve_details(routes, site, lambda d: d["depots"].append(
            {"name": "extra", "url": "/depots/extra", "size": os.path.getsize(extra),
             "mac": make_update_site.sha256_file(extra), "required": True,
             "signatures": {"version": 1, "signatures": [{"signature": signature}]}}))
    elif case == "extra_capsule_file":
        climbing = copy.deepcopy(recipe)
        climbing["out"] = os.path.join(out, "climbing")
        for entry in climbing["depots"]:
            if entry["name"] == depot:
                entry["files"] = entry["files"] + [{"name": "../../escaped.txt", "mode": 420, "data_hex": b"out\n".hex()}]
                entry.pop("old_files", None)
        built = make_update_site.build_site(climbing)
        routes = built["routes"]
        for path in depot_routes(routes, depot):
            if path != "/depots/" + depot:
                routes[path] = {"status": 404, "body": "not published\n"}
    elif case == "endless_depot":
        endless = os.path.join(out, "endless.bin")
        with open(endless, "wb") as f:
            f.truncate(ENDLESS_BYTES)  # sparse: nothing is written to disk
        for path in depot_routes(routes, depot):
            routes[path] = {"body_file": endless, "framing": "close"}
    elif case in ("stalled_no_answer", "stalled_mid_body"):
        for path in depot_routes(routes, depot):
            if path != "/depots/" + depot:
                routes[path] = {"status": 404, "body": "not published\n"}
            elif case == "stalled_no_answer":
                routes[path] = dict(routes[path], delay_ms=HOUR_MS)
            else:
                first = max(1, min(16, os.path.getsize(routes[path]["body_file"]) // 2))
                routes[path] = dict(routes[path], trickle={"bytes": first, "interval_ms": HOUR_MS})
    elif case.startswith("slow_"):
        _, doc, rate = case.split("_")
        trickle = {"bytes": 1, "interval_ms": 1000} if rate == "1" else {"bytes": 5, "interval_ms": 200}
        if doc == "depot":
            whole_depot_only(routes, depot, lambda route: dict(route, trickle=trickle))
        else:
            path = document_route(site, {"summary": "update.json", "details": "details.json", "keys": "content.json"}[doc])
            route = routes[path]
            if "body_file" in route:
                with open(route["body_file"], "r", encoding="utf-8") as f:
                    route = {"body": f.read()}
            # Padded so that even 25 bytes a second take longer than a short deadline.
            routes[path] = dict(route, body=" " * 400 + route["body"], trickle=trickle)
    elif case in ("endless_summary", "endless_details", "endless_keys"):
        endless = os.path.join(out, "endless.bin")
        with open(endless, "wb") as f:
            f.truncate(ENDLESS_BYTES)
        path = document_route(site, {"endless_summary": "update.json", "endless_details": "details.json",
                                     "endless_keys": "content.json"}[case])
        routes[path] = {"body_file": endless, "framing": "close"}
    elif case == "version":
        serve_details(routes, site, lambda d: d.update({"version": request["version"]}))
    elif case.startswith("depot_size_"):
        size = json.loads(case[len("depot_size_"):])
        serve_details(routes, site, lambda d: depot_entry(d, depot).update({"size": size}))
    elif case in ("redirect_loop", "redirect_off_host"):
        base = "{https}" if case == "redirect_loop" else request["off_host"]
        for path in depot_routes(routes, depot):
            routes[path] = {"status": 302, "location": base + path}
    else:
        raise SystemExit("unknown case " + case)
    json.dump({"routes": routes}, sys.stdout)


if __name__ == "__main__":
    main()
