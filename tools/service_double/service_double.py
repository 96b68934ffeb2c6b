#!/usr/bin/env python3
"""A local stand-in of the Qorv account service.

Speaks the service's JSON API over HTTPS on loopback and keeps real state in
memory: accounts, e-mail codes, passwords, sessions whose access tokens expire
and whose refresh tokens rotate, devices with a limit, subscriptions with
renewals, locations whose core_config points at the nodes given on the command
line, plans, payment methods, orders that turn paid after a delay, TV pairing,
automatic-selection candidates and diagnostics.

It generates a certificate authority at start (with the openssl command line),
writes it to <dir>/ca.pem, and serves two listeners with one state: the
primary one and the "direct" one (another loopback address), which tests can
kill and revive. Once both listen it writes <dir>/ready.json:
  {"port", "direct_port", "direct_host", "ca_file", "control_token", "pid"}

Everything under /__test/ is the test control surface (it needs the header
X-Test-Control with the control token): reading e-mail codes, injecting
faults, reading the request log, killing the direct listener, approving
browser sign-ins, making TV codes, expiring access tokens.

Only the Python standard library and the openssl command are used.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API_PREFIX = "/v1/mobile/"
TV_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
SPEEDTEST_MAX = 200 * 1000 * 1000
EMAIL_RE = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")


def rfc3339(t):
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def hash_password(password, salt=None):
    salt = salt or secrets.token_bytes(16)
    return salt, hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 1000)


def log(msg):
    sys.stderr.write("service_double: %s\n" % msg)
    sys.stderr.flush()


class ApiError(Exception):
    def __init__(self, status, code, message=None):
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message or code.replace("_", " ")


# ---------------------------------------------------------------- certificates

def make_certificates(directory, ca=None, hosts=(), names=()):
    """The server certificate (and, unless ca = (ca_pem, ca_key) is given, the
    CA that signs it). Its names: localhost, 127.0.0.1, 127.0.0.2 and ::1, plus
    every listening address in hosts and every DNS name in names."""
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    crt = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    if ca:
        ca_pem, ca_key = ca
    else:
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Qorv service double CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    sans = ["DNS:localhost", "IP:127.0.0.1", "IP:127.0.0.2", "IP:::1"]
    for h in hosts:
        entry = ("IP:" if is_ip(h) else "DNS:") + h
        if entry not in sans:
            sans.append(entry)
    sans += ["DNS:" + n for n in names if "DNS:" + n not in sans]
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % ",".join(sans))
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    for p in ([key] if ca else [ca_key, key]):
        os.chmod(p, 0o600)
    return ca_pem, crt, key


def is_ip(text):
    try:
        socket.inet_pton(socket.AF_INET6 if ":" in text else socket.AF_INET, text)
        return True
    except OSError:
        return False


# ---------------------------------------------------------------------- state

class State:
    def __init__(self, args):
        self.lock = threading.RLock()
        self.args = args
        self.accounts = {}        # account id -> dict
        self.by_email = {}        # email -> account id
        self.challenges = {}      # challenge id -> dict
        self.mail = {}            # email -> last code sent
        self.access = {}          # access token -> {account, installation, expires}
        self.refresh = {}         # refresh token -> {account, installation}
        self.oidc = {}            # transaction id -> dict
        self.oidc_codes = {}      # code -> transaction id
        self.tv = {}              # user code -> dict
        self.orders = {}          # order id -> dict
        self.diagnostics = []
        self.auto_events = {}     # event id -> event
        self.requests = []        # request log (bounded)
        self.faults = []
        self.nodes = self.parse_nodes(args.node)
        self.initial_nodes = self.nodes
        # How long an automatic plan is valid; each change makes a new plan.
        self.plan_valid_seconds = 3600
        self.plan_epoch = 0
        self.plans = [
            {"id": "plan-month", "code": "month", "name": "Month", "description": "30 days",
             "price_minor": 29900, "currency": "RUB", "duration_minutes": 0, "duration_days": 30,
             "traffic_limit_bytes": None, "device_limit": 5},
            {"id": "plan-year", "code": "year", "name": "Year", "price_minor": 249900, "currency": "RUB",
             "duration_minutes": 0, "duration_days": 365, "traffic_limit_bytes": None, "device_limit": 5},
            {"id": "plan-trial", "code": "trial", "name": "Trial hour", "price_minor": 0, "currency": "RUB",
             "duration_minutes": 60, "duration_days": 0, "traffic_limit_bytes": 1 << 30, "device_limit": 1},
        ]
        self.referral_codes = {"FRIEND"}
        for entry in args.account:
            email, _, password = entry.partition(":")
            self.create_account(email, password=password or None, with_subscription=True)

    @staticmethod
    def parse_nodes(node_lines):
        nodes = []
        for i, text in enumerate(node_lines):
            fields = dict(part.split("=", 1) for part in text.split(",") if "=" in part)
            node = {
                "id": fields.get("id", "node-%d" % (i + 1)),
                "name": fields.get("name", "Node %d" % (i + 1)),
                "code": fields.get("code", ""),
                "protocol": fields.get("protocol", "socks"),
                "host": fields.get("host", "127.0.0.1"),
                "port": int(fields.get("port", "1080")),
                "method": fields.get("method", ""),
                "password": fields.get("password", ""),
                "premium": fields.get("premium", "") == "1",
                # trojan, vless and vmess: the user id, TLS and transport.
                "uuid": fields.get("uuid", ""),
                "security": fields.get("security", ""),
                "sni": fields.get("sni", ""),
                "network": fields.get("network", ""),
                "path": fields.get("path", ""),
            }
            nodes.append(node)
        if not nodes:
            # Without nodes the locations still exist; their tunnels lead nowhere.
            nodes = [{"id": "nl-1", "name": "Netherlands", "code": "NL", "protocol": "socks",
                      "host": "127.0.0.1", "port": 9, "method": "", "password": "", "premium": False},
                     {"id": "de-1", "name": "Germany", "code": "DE", "protocol": "socks",
                      "host": "127.0.0.1", "port": 9, "method": "", "password": "", "premium": False}]
        return nodes

    # accounts ------------------------------------------------------------------
    def create_account(self, email, password=None, with_subscription=False, telegram=""):
        with self.lock:
            if email and email in self.by_email:
                acct = self.accounts[self.by_email[email]]
                if password:
                    acct["password"] = hash_password(password)
                return acct
            aid = "acc-" + secrets.token_hex(4)
            acct = {"id": aid, "email": email, "email_verified": bool(email), "telegram_username": telegram,
                    "display_name": (email.split("@")[0] if email else telegram), "ui_language": "en",
                    "password": hash_password(password) if password else None, "devices": {}, "subscriptions": {}, "deletion_requested": False,
                    "link_requested": ""}
            self.accounts[aid] = acct
            if email:
                self.by_email[email] = aid
            if with_subscription:
                self.grant(acct, self.plans[0], via="purchase")
            return acct

    def grant(self, acct, plan, via="purchase"):
        now = time.time()
        for sub in acct["subscriptions"].values():
            if sub["plan_code"] == plan["code"]:
                base = max(now, sub["expires"])
                sub["expires"] = base + plan["duration_days"] * 86400 + plan["duration_minutes"] * 60
                return sub
        sid = "sub-" + secrets.token_hex(4)
        sub = {"id": sid, "plan_name": plan["name"], "plan_code": plan["code"],
               "expires": now + plan["duration_days"] * 86400 + plan["duration_minutes"] * 60,
               "used_bytes": 0, "traffic_limit": plan["traffic_limit_bytes"] or 0,
               "device_limit": plan["device_limit"] or 0, "auto_renew": False, "granted_via": via,
               "renewal_source": "card" if via == "purchase" else "", "price": plan["price_minor"],
               "currency": plan["currency"], "config_revision": 1}
        acct["subscriptions"][sid] = sub
        return sub

    def issue_session(self, acct, installation):
        access = "at-" + secrets.token_urlsafe(24)
        refresh = "rt-" + secrets.token_urlsafe(24)
        ttl = self.args.access_ttl
        self.access[access] = {"account": acct["id"], "installation": installation, "expires": time.time() + ttl}
        self.refresh[refresh] = {"account": acct["id"], "installation": installation}
        return {"access_token": access, "refresh_token": refresh, "expires_in": ttl, "user": self.user_json(acct)}

    @staticmethod
    def user_json(acct):
        u = {"id": acct["id"], "email": acct["email"], "email_verified": acct["email_verified"],
             "display_name": acct["display_name"], "ui_language": acct["ui_language"]}
        if acct["telegram_username"]:
            u["telegram_username"] = acct["telegram_username"]
        return u

    def subscription_json(self, sub, acct):
        renewal = None
        if sub["renewal_source"]:
            renewal = {"enabled": sub["auto_renew"], "source": sub["renewal_source"], "reversible": True,
                       "amount_minor": sub["price"], "currency": sub["currency"], "shortfall_minor": 0,
                       "balance_minor": 0}
            if sub["auto_renew"]:
                renewal["next_charge_at"] = rfc3339(sub["expires"])
        return {"subscription_id": sub["id"], "plan_name": sub["plan_name"], "plan_code": sub["plan_code"],
                "expires_at": rfc3339(sub["expires"]), "used_bytes": sub["used_bytes"],
                "plan_traffic_limit_bytes": sub["traffic_limit"], "device_count": len(acct["devices"]),
                "plan_device_limit": sub["device_limit"], "auto_renew": sub["auto_renew"],
                "granted_via": sub["granted_via"], "renewal": renewal}

    def core_config(self, node):
        protocol = node["protocol"]
        outbound = {"tag": "proxy", "protocol": protocol}
        if protocol == "shadowsocks":
            outbound["settings"] = {"servers": [{"address": node["host"], "port": node["port"],
                                                 "method": node["method"] or "chacha20-ietf-poly1305",
                                                 "password": node["password"]}]}
        elif protocol == "trojan":
            # Trojan is always TLS; the name checked is the SNI, else the address.
            outbound["settings"] = {"servers": [{"address": node["host"], "port": node["port"],
                                                 "password": node["password"]}]}
            outbound["streamSettings"] = self.stream_settings(node, "tls")
        elif protocol in ("vless", "vmess"):
            user = {"id": node["uuid"], "encryption": "none"}
            if protocol == "vmess":
                user = {"id": node["uuid"], "alterId": 0, "security": "auto"}
            outbound["settings"] = {"vnext": [{"address": node["host"], "port": node["port"], "users": [user]}]}
            outbound["streamSettings"] = self.stream_settings(node, "tls" if protocol == "vless" else "none")
        else:
            outbound["settings"] = {"servers": [{"address": node["host"], "port": node["port"]}]}
        config = {"outbounds": [outbound]}
        if self.args.core_dns:
            config["dns"] = {"servers": [self.args.core_dns]}
        return json.dumps(config, separators=(",", ":"))

    @staticmethod
    def stream_settings(node, default_security):
        """The v4 "streamSettings": network tcp or ws (with its path), security
        tls (with "tlsSettings"."serverName" when an SNI is given) or none."""
        network = node["network"] or "tcp"
        security = node["security"] or default_security
        stream = {"network": network, "security": security}
        if network == "ws":
            stream["wsSettings"] = {"path": node["path"] or "/"}
        if security == "tls":
            stream["tlsSettings"] = {"serverName": node["sni"]} if node["sni"] else {}
        return stream

    def location_json(self, node, with_config=False):
        loc = {"id": node["id"], "name": node["name"], "supported": True, "premium_only": node["premium"]}
        if node["code"]:
            loc["code"] = node["code"]
            loc["flag"] = node["code"].lower()
        if with_config:
            loc["core_config"] = self.core_config(node)
        return loc


STATE = None


# ------------------------------------------------------------------ endpoints

def now():
    return time.time()


def authenticate(headers):
    auth = headers.get("Authorization", "")
    if not auth.startswith("Bearer "):
        raise ApiError(401, "unauthorized")
    token = auth[len("Bearer "):]
    sess = STATE.access.get(token)
    if sess is None:
        raise ApiError(401, "unauthorized")
    if sess["expires"] <= now():
        raise ApiError(401, "token_expired")
    acct = STATE.accounts.get(sess["account"])
    if acct is None:
        raise ApiError(401, "unauthorized")
    return acct, sess, token


def require(body, key, kind=str):
    v = body.get(key)
    if not isinstance(v, kind):
        raise ApiError(400, "bad_request", "%s is required" % key)
    return v


def own_subscription(acct, sid, code="not_found"):
    sub = acct["subscriptions"].get(sid)
    if sub is None:
        raise ApiError(404, code)
    return sub


def refresh_order(order):
    if order["status"] == "pending" and now() >= order["pay_at"]:
        order["status"] = "paid"
        order["paid_at"] = now()
        plan = next(p for p in STATE.plans if p["id"] == order["plan_id"])
        acct = STATE.accounts.get(order["account"]) if order["account"] else None
        if acct is None and order["email"]:
            acct = STATE.create_account(order["email"])
            order["account"] = acct["id"]
        if acct is not None:
            sub = STATE.grant(acct, plan)
            order["access_until"] = sub["expires"]
            order["subscription_ready"] = True


def make_order(acct, email, plan_id, method, referral, kind, port):
    plan = next((p for p in STATE.plans if p["id"] == plan_id), None)
    if plan is None:
        raise ApiError(404, "plan_not_found")
    if method not in ("card", "sbp"):
        raise ApiError(400, "unknown_payment_method")
    if referral and referral not in STATE.referral_codes:
        raise ApiError(422, "invalid_referral_code")
    oid = "ord-" + secrets.token_hex(5)
    order = {"id": oid, "account": acct["id"] if acct else "", "email": email, "plan_id": plan_id,
             "plan_name": plan["name"], "method": method, "kind": kind, "status": "pending",
             "status_token": secrets.token_urlsafe(16), "created_at": now(), "pay_at": now() + STATE.args.order_pay_delay,
             "paid_at": 0, "access_until": 0, "subscription_ready": False, "amount": plan["price_minor"],
             "currency": plan["currency"]}
    STATE.orders[oid] = order
    return {"order_id": oid, "status": "pending", "payment_url": "https://127.0.0.1:%d/pay/%s" % (port, oid),
            "status_token": order["status_token"], "return_url": "https://127.0.0.1:%d/paid/%s" % (port, oid)}


def email_ok(email):
    return isinstance(email, str) and EMAIL_RE.match(email) is not None


def handle_api(method, path, query, headers, body, port):
    """Returns (status, json value or None, extra headers)."""
    st = STATE
    with st.lock:
        if method == "POST" and path == "auth/email/code/request":
            email = body.get("email")
            if not email_ok(email):
                raise ApiError(400, "invalid_email")
            for ch in st.challenges.values():
                if ch["email"] == email and now() < ch["resend_at"]:
                    raise ApiError(429, "too_many_attempts")
            cid = "ch-" + secrets.token_hex(6)
            code = "%06d" % secrets.randbelow(1000000)
            st.challenges[cid] = {"email": email, "code": code, "expires": now() + 600,
                                  "resend_at": now() + st.args.resend_after, "attempts": 0}
            st.mail[email] = {"code": code, "challenge_id": cid}
            log("mail to %s: challenge %s" % (email, cid))
            return 200, {"challenge_id": cid, "expires_in": 600, "resend_after": st.args.resend_after}, {}

        if method == "POST" and path == "auth/email/code/verify":
            ch = st.challenges.get(body.get("challenge_id"))
            if ch is None or ch["email"] != body.get("email") or ch["expires"] < now():
                raise ApiError(401, "invalid_code")
            ch["attempts"] += 1
            if ch["attempts"] > 5:
                del st.challenges[body.get("challenge_id")]
                raise ApiError(429, "too_many_attempts")
            if not secrets.compare_digest(str(body.get("code", "")), ch["code"]):
                raise ApiError(401, "invalid_code")
            del st.challenges[body["challenge_id"]]
            acct = st.create_account(ch["email"], with_subscription=st.args.grant_on_signup)
            return 200, st.issue_session(acct, body.get("installation_id", "")), {}

        if method == "POST" and path == "auth/email/login":
            aid = st.by_email.get(body.get("email"))
            acct = st.accounts.get(aid) if aid else None
            pw = body.get("password")
            if acct is None or not acct["password"] or not isinstance(pw, str) or \
                    not secrets.compare_digest(hash_password(pw, acct["password"][0])[1], acct["password"][1]):
                raise ApiError(401, "invalid_credentials")
            return 200, st.issue_session(acct, body.get("installation_id", "")), {}

        if method == "POST" and path == "auth/oidc/start":
            challenge = require(body, "code_challenge")
            tx = "tx-" + secrets.token_hex(6)
            poll = secrets.token_urlsafe(16)
            st.oidc[tx] = {"challenge": challenge, "poll": poll, "email": None, "code": None,
                           "expires": now() + 600, "installation": body.get("installation_id", "")}
            return 200, {"authorization_url": "https://127.0.0.1:%d/oidc/authorize?tx=%s" % (port, tx),
                         "transaction_id": tx, "poll_token": poll}, {}

        if method == "POST" and path == "auth/oidc/poll":
            tx = next((t for t, o in st.oidc.items() if o["poll"] == body.get("poll_token")), None)
            if tx is None or st.oidc[tx]["expires"] < now():
                raise ApiError(410, "expired")
            o = st.oidc[tx]
            if o["code"]:
                return 200, {"status": "ready", "code": o["code"]}, {}
            return 200, {"status": "pending"}, {}

        if method == "POST" and path == "auth/oidc/exchange":
            tx = st.oidc_codes.pop(body.get("code"), None)
            o = st.oidc.pop(tx, None) if tx else None
            verifier = body.get("code_verifier")
            if o is None or not isinstance(verifier, str):
                raise ApiError(401, "invalid_code")
            digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
            if not secrets.compare_digest(digest, o["challenge"]):
                raise ApiError(401, "invalid_code")
            acct = st.create_account(o["email"], with_subscription=st.args.grant_on_signup or o.get("grant", False),
                                     telegram=o.get("telegram", ""))
            return 200, st.issue_session(acct, body.get("installation_id", "")), {}

        if method == "POST" and path == "auth/refresh":
            old = body.get("refresh_token")
            sess = st.refresh.pop(old, None) if isinstance(old, str) else None
            if sess is None or sess["account"] not in st.accounts:
                raise ApiError(401, "invalid_refresh_token")
            # Rotation: the old refresh token is spent, the old access tokens end.
            for tok in [t for t, s in st.access.items()
                        if s["account"] == sess["account"] and s["installation"] == sess["installation"]]:
                del st.access[tok]
            return 200, st.issue_session(st.accounts[sess["account"]], sess["installation"]), {}

        if method == "POST" and path == "auth/logout":
            acct, sess, token = authenticate(headers)
            st.access.pop(token, None)
            st.refresh.pop(body.get("refresh_token"), None)
            return 200, {}, {}

        if method == "GET" and path == "catalogue":
            return 200, {"plans": st.plans}, {}

        if method == "GET" and path == "payment-methods":
            plan = next((p for p in st.plans if p["id"] == query.get("plan_id")), None)
            if plan is None:
                raise ApiError(404, "plan_not_found")
            return 200, {"methods": [
                {"code": "card", "title": "Банковская карта", "title_en": "Bank card",
                 "amount_minor": plan["price_minor"], "currency": plan["currency"]},
                {"code": "sbp", "title": "СБП", "amount_minor": plan["price_minor"], "currency": plan["currency"]},
            ]}, {}

        if method == "POST" and path == "orders":
            email = body.get("email")
            if not email_ok(email):
                raise ApiError(400, "invalid_email")
            return 200, make_order(None, email, body.get("plan_id"), body.get("payment_method"),
                                   body.get("referral_code"), "guest", port), {}

        m = re.fullmatch(r"orders/([^/]+)", path)
        if method == "GET" and m:
            order = st.orders.get(urllib.parse.unquote(m.group(1)))
            token = headers.get("X-Mobile-Order-Token", "")
            if order is None or not secrets.compare_digest(token, order["status_token"]):
                raise ApiError(404, "order_not_found")
            refresh_order(order)
            out = {"order_id": order["id"], "status": order["status"],
                   "subscription_ready": order["subscription_ready"]}
            if order["paid_at"]:
                out["updated_at"] = rfc3339(order["paid_at"])
            return 200, out, {}

        if method == "GET" and path == "app/version":
            return 200, {"platform": query.get("platform", ""), "min_supported": st.args.min_version,
                         "recommended": st.args.recommended_version}, {}

        # Everything below needs a session.
        known = re.fullmatch(r"(me|subscriptions(/[^/]+/(locations|config|auto-candidates|auto-renew))?|checkout|"
                             r"orders|devices(/register|/[^/]+/revoke)?|account/(link|delete)-request|"
                             r"auth/tv/[^/]+(/approve)?|diagnostics(/auto)?)", path)
        if not known:
            raise ApiError(404, "not_found", "unknown endpoint")
        acct, sess, _ = authenticate(headers)

        if method == "GET" and path == "me":
            return 200, st.user_json(acct), {}

        if method == "GET" and path == "subscriptions":
            return 200, {"subscriptions": [st.subscription_json(s, acct) for s in acct["subscriptions"].values()]}, {}

        m = re.fullmatch(r"subscriptions/([^/]+)/(locations|config|auto-candidates|auto-renew)", path)
        if m:
            sid, what = urllib.parse.unquote(m.group(1)), m.group(2)
            if what == "auto-renew" and method == "POST":
                sub = own_subscription(acct, sid, "subscription_not_found")
                if not sub["renewal_source"]:
                    raise ApiError(409, "renewal_unavailable")
                enabled = body.get("enabled")
                if not isinstance(enabled, bool):
                    raise ApiError(400, "bad_request")
                sub["auto_renew"] = enabled
                return 200, {"subscription_id": sid,
                             "auto_renew": st.subscription_json(sub, acct)["renewal"]}, {}
            sub = own_subscription(acct, sid)
            if sub["expires"] <= now():
                raise ApiError(402, "subscription_expired")
            if what == "locations" and method == "GET":
                return 200, {"locations": [st.location_json(n) for n in st.nodes]}, {}
            if what == "config" and method == "GET":
                loc = query.get("location", "")
                nodes = st.nodes
                if loc and loc != "auto":
                    nodes = [n for n in st.nodes if n["id"] == loc]
                    if not nodes:
                        raise ApiError(404, "location_not_found")
                cfg = {"schema_version": 1, "revision": "r%d" % sub["config_revision"],
                       "valid_until": rfc3339(now() + 86400), "routing_profile": "ru",
                       "locations": [st.location_json(n, True) for n in nodes]}
                etag = '"%s"' % hashlib.sha256(json.dumps(
                    [cfg["revision"], cfg["locations"]], sort_keys=True).encode()).hexdigest()[:16]
                if headers.get("If-None-Match") == etag:
                    return 304, None, {"ETag": etag}
                return 200, cfg, {"ETag": etag}
            if what == "auto-candidates" and method == "GET":
                if headers.get("X-Qorvs-Auto-Client") != "2":
                    raise ApiError(404, "not_found", "unknown endpoint")
                valid = rfc3339(now() + st.plan_valid_seconds)
                resp = {"schema_version": 1, "enabled": True,
                        "revision": "a%d.%d" % (sub["config_revision"], st.plan_epoch),
                        "valid_until": valid, "subscription": {"id": sid, "expires_at": rfc3339(sub["expires"])},
                        "routing_profile": "ru",
                        "probe_urls": STATE.args.probe_url or ["https://127.0.0.1:%d/probe" % port],
                        "candidates": [{"id": n["id"], "name": n["name"], "code": n["code"],
                                        "flag": n["code"].lower(), "supported": None,
                                        "core_config": st.core_config(n), "score": round(1.0 - i * 0.1, 3)}
                                       for i, n in enumerate(st.nodes[:3])]}
                # A changed candidate list is a new plan.
                etag = '"a%d.%d-%s"' % (sub["config_revision"], st.plan_epoch, hashlib.sha256(json.dumps(
                    resp["candidates"], sort_keys=True).encode()).hexdigest()[:8])
                extra = {"ETag": etag, "X-Qorvs-Valid-Until": valid}
                if headers.get("If-None-Match") == etag:
                    return 304, None, extra
                return 200, resp, extra
            raise ApiError(405, "method_not_allowed")

        if method == "POST" and path == "checkout":
            return 200, make_order(acct, acct["email"], body.get("plan_id"), body.get("payment_method"),
                                   body.get("referral_code"), "purchase", port), {}

        if method == "GET" and path == "orders":
            out = []
            for o in st.orders.values():
                if o["account"] != acct["id"]:
                    continue
                refresh_order(o)
                rec = {"order_id": o["id"], "kind": o["kind"], "status": o["status"], "plan_name": o["plan_name"],
                       "amount_minor": o["amount"], "currency": o["currency"], "payment_system": o["method"],
                       "created_at": rfc3339(o["created_at"])}
                if o["paid_at"]:
                    rec["paid_at"] = rfc3339(o["paid_at"])
                if o["access_until"]:
                    rec["access_until"] = rfc3339(o["access_until"])
                out.append(rec)
            return 200, {"orders": out}, {}

        if method == "POST" and path == "devices/register":
            inst = require(body, "installation_id")
            devices = acct["devices"]
            limit = max([s["device_limit"] for s in acct["subscriptions"].values()] or [0])
            if inst not in devices and limit and len(devices) >= limit:
                raise ApiError(409, "device_limit_reached")
            devices[inst] = {"id": devices.get(inst, {}).get("id") or "dev-" + secrets.token_hex(4),
                             "device_model": body.get("device_model", ""), "device_os": body.get("platform", ""),
                             "os_version": body.get("os_version", ""), "last_seen_at": now()}
            return 200, {}, {}

        if method == "GET" and path == "devices":
            return 200, {"devices": [{"id": d["id"], "device_model": d["device_model"], "device_os": d["device_os"],
                                      "os_version": d["os_version"], "last_seen_at": rfc3339(d["last_seen_at"]),
                                      "is_current": inst == sess["installation"]}
                                     for inst, d in acct["devices"].items()]}, {}

        m = re.fullmatch(r"devices/([^/]+)/revoke", path)
        if method == "POST" and m:
            did = urllib.parse.unquote(m.group(1))
            inst = next((i for i, d in acct["devices"].items() if d["id"] == did), None)
            if inst is None:
                raise ApiError(404, "device_not_found")
            del acct["devices"][inst]
            # The revoked device's sessions end with it.
            for table in (st.access, st.refresh):
                for tok in [t for t, s in table.items() if s["account"] == acct["id"] and s["installation"] == inst]:
                    del table[tok]
            return 200, {}, {}

        if method == "POST" and path == "account/link-request":
            email = body.get("email")
            if not email_ok(email):
                raise ApiError(400, "invalid_email")
            if acct["email"]:
                raise ApiError(409, "already_linked")
            acct["link_requested"] = email
            return 200, {}, {}

        if method == "POST" and path == "account/delete-request":
            acct["deletion_requested"] = True
            return 202, {}, {}

        m = re.fullmatch(r"auth/tv/([^/]+)(/approve)?", path)
        if m:
            pairing = st.tv.get(urllib.parse.unquote(m.group(1)))
            if pairing is None or pairing["expires"] < now():
                raise ApiError(404, "tv_code_not_found")
            if m.group(2) and method == "POST":
                own_subscription(acct, body.get("subscription_id"), "subscription_not_found")
                pairing["approved"] = {"account": acct["id"], "subscription_id": body.get("subscription_id")}
                return 200, {}, {}
            if method == "GET" and not m.group(2):
                return 200, {"user_code": pairing["user_code"], "device_model": pairing["device_model"],
                             "expires_in": int(pairing["expires"] - now())}, {}

        if method == "POST" and path == "diagnostics":
            require(body, "error_code")
            st.diagnostics.append(body)
            return 200, {}, {}

        if method == "POST" and path == "diagnostics/auto":
            if body.get("schema_version") != 1 or body.get("consent") is not True or \
                    not isinstance(body.get("events"), list):
                raise ApiError(400, "bad_request")
            accepted = []
            for ev in body["events"]:
                if isinstance(ev, dict) and isinstance(ev.get("event_id"), str) and ev["event_id"]:
                    st.auto_events.setdefault(ev["event_id"], ev)
                    accepted.append(ev["event_id"])
            return 200, {"accepted_event_ids": accepted}, {}

        raise ApiError(405, "method_not_allowed")


def handle_control(method, path, query, body):
    st = STATE
    with st.lock:
        if method == "GET" and path == "mail":
            entry = st.mail.get(query.get("email", ""))
            if entry is None:
                raise ApiError(404, "no_mail")
            return 200, entry
        if method == "POST" and path == "faults":
            fault = dict(body)
            fault.setdefault("times", 1)
            st.faults.append(fault)
            return 200, {"faults": len(st.faults)}
        if method == "DELETE" and path == "faults":
            st.faults.clear()
            return 200, {}
        if method == "GET" and path == "requests":
            return 200, {"requests": st.requests}
        if method == "DELETE" and path == "requests":
            st.requests.clear()
            return 200, {}
        if method == "POST" and path == "accounts":
            acct = st.create_account(require(body, "email"), password=body.get("password"),
                                     with_subscription=body.get("subscription", True))
            if body.get("expired"):
                for sub in acct["subscriptions"].values():
                    sub["expires"] = now() - 60
            if "device_limit" in body:
                for sub in acct["subscriptions"].values():
                    sub["device_limit"] = body["device_limit"]
            return 200, {"id": acct["id"], "subscriptions": list(acct["subscriptions"].keys())}
        if method == "GET" and path == "account":
            who = query.get("telegram", "")
            acct = next((a for a in st.accounts.values() if who and a["telegram_username"] == who), None)
            if acct is None:
                raise ApiError(404, "no_account")
            return 200, {"id": acct["id"], "link_requested": acct["link_requested"],
                         "deletion_requested": acct["deletion_requested"]}
        if method == "POST" and path == "expire-access":
            for s in st.access.values():
                s["expires"] = now() - 1
            return 200, {}
        if method == "GET" and path == "oidc":
            # Pending sign-ins, newest last: a page test cannot see the
            # address the program opened.
            return 200, {"pending": [t for t, o in st.oidc.items() if not o["code"]]}
        if method == "POST" and path == "oidc/approve":
            o = st.oidc.get(body.get("transaction_id"))
            if o is None:
                raise ApiError(404, "no_transaction")
            o["grant"] = bool(body.get("subscription"))
            if body.get("telegram"):
                o["telegram"] = body["telegram"]  # an account known only by its Telegram name
            else:
                o["email"] = require(body, "email")
            o["code"] = "oc-" + secrets.token_urlsafe(12)
            st.oidc_codes[o["code"]] = body["transaction_id"]
            return 200, {}
        if method == "POST" and path == "tv":
            code = "".join(secrets.choice(TV_ALPHABET) for _ in range(8))
            st.tv[code] = {"user_code": code, "device_model": body.get("device_model", "TV"),
                           "expires": now() + 600, "approved": None}
            return 200, {"user_code": code}
        if method == "GET" and path == "tv":
            return 200, {"pairings": list(st.tv.values())}
        if method == "POST" and path == "nodes":
            node_lines = body.get("nodes")
            if not isinstance(node_lines, list) or not node_lines or not all(isinstance(x, str) for x in node_lines):
                raise ApiError(400, "nodes_required")
            st.nodes = State.parse_nodes(node_lines)
            return 200, {"nodes": len(st.nodes)}
        if method == "POST" and path == "plan":
            secs = body.get("valid_seconds")
            if not isinstance(secs, int) or isinstance(secs, bool) or secs < 1:
                raise ApiError(400, "bad_request")
            st.plan_valid_seconds = secs
            st.plan_epoch += 1
            return 200, {"epoch": st.plan_epoch}
        if method == "DELETE" and path == "nodes":
            st.nodes = st.initial_nodes
            return 200, {}
        if method == "GET" and path == "diagnostics":
            return 200, {"diagnostics": st.diagnostics, "auto_events": list(st.auto_events.values())}
        if method == "POST" and path == "direct":
            want = body.get("state")
            if want == "dead":
                SERVERS.kill_direct()
            elif want == "up":
                SERVERS.start_direct()
            else:
                raise ApiError(400, "bad_request")
            return 200, {}
        raise ApiError(404, "not_found", "unknown control endpoint")


def take_fault(method, path, listener):
    with STATE.lock:
        for f in STATE.faults:
            if f.get("method") and f["method"] != method:
                continue
            if f.get("listener", "any") not in ("any", listener):
                continue
            want = f.get("path", "*")
            if want != "*" and not (want.endswith("*") and path.startswith(want[:-1])) and want != path:
                continue
            if f["times"] != -1:
                f["times"] -= 1
                if f["times"] <= 0:
                    STATE.faults.remove(f)
            return f
    return None


# --------------------------------------------------------------------- server

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QorvServiceDouble/1"
    sys_version = ""

    def log_message(self, fmt, *args):  # the request log is kept in memory instead
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def send_json(self, status, value, extra=None, content_type="application/json"):
        data = b"" if value is None else json.dumps(value).encode()
        self.send_raw(status, data, content_type if value is not None else None, extra)

    def send_speedtest(self, text):
        """The speed-test endpoint: exactly the asked number of bytes, streamed."""
        if not text.isdigit() or int(text) > SPEEDTEST_MAX:
            return self.send_json(400, {"error": "bytes must be 0..%d" % SPEEDTEST_MAX, "code": "bad_request"})
        left = int(text)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(left))
        self.end_headers()
        chunk = bytes(65536)
        while left > 0:
            n = min(left, len(chunk))
            self.wfile.write(chunk[:n])
            left -= n

    def send_raw(self, status, data, content_type, extra=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and status != 304:
            self.wfile.write(data)

    def dispatch(self):
        listener = self.server.listener_name
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""

        if url.path.startswith("/__test/"):
            if not secrets.compare_digest(self.headers.get("X-Test-Control", ""), STATE.args.control_token):
                return self.send_json(403, {"error": "forbidden", "code": "forbidden"})
            try:
                body = json.loads(raw) if raw else {}
                status, value = handle_control(self.command, url.path[len("/__test/"):], query, body)
                return self.send_json(status, value)
            except ApiError as e:
                return self.send_json(e.status, {"error": e.message, "code": e.code})

        path = url.path[len(API_PREFIX):] if url.path.startswith(API_PREFIX) else None
        with STATE.lock:
            STATE.requests.append({
                "listener": listener, "method": self.command, "path": path if path is not None else url.path,
                "query": url.query, "authorized": self.headers.get("Authorization", "").startswith("Bearer "),
                "headers": {k: v for k, v in self.headers.items() if k.lower() != "authorization"},
                "body_keys": sorted(json.loads(raw).keys()) if raw.startswith(b"{") else [],
            })
            del STATE.requests[:-500]

        fault = take_fault(self.command, path if path is not None else url.path, listener)
        if fault is not None:
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000.0)
            if fault.get("drop"):
                # A reset, not an orderly close: the client sees a broken connection.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                return
            if "status" in fault:
                if "body_size" in fault:
                    data = (fault.get("body_fill", "x") * fault["body_size"]).encode()[:fault["body_size"]]
                elif fault.get("invalid_json"):
                    data = b'{"oops": '
                elif "json" in fault:
                    data = json.dumps(fault["json"]).encode()
                else:
                    data = fault.get("body", "").encode()
                ctype = fault.get("content_type", "application/json")
                return self.send_raw(fault["status"], data, ctype, fault.get("headers"))

        if path is None:
            return self.send_raw(404, b"<html><body>not here</body></html>", "text/html")
        if path == "speedtest" and self.command == "GET":
            return self.send_speedtest(query.get("bytes", ""))
        try:
            body = {}
            if raw:
                body = json.loads(raw)
                if not isinstance(body, dict):
                    raise ApiError(400, "bad_request")
            status, value, extra = handle_api(self.command, path, query, self.headers, body, STATE.port)
            self.send_json(status, value, extra)
        except ApiError as e:
            self.send_json(e.status, {"error": e.message, "code": e.code})
        except json.JSONDecodeError:
            self.send_json(400, {"error": "invalid json", "code": "bad_request"})


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, context, name):
        super().__init__(addr, Handler)
        self.listener_name = name
        # The handshake runs in the request's thread, so a stalled client
        # cannot hold up the accept loop.
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        self.active = set()
        self.active_lock = threading.Lock()

    def process_request(self, request, client_address):
        with self.active_lock:
            self.active.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.active_lock:
            self.active.discard(request)
        super().shutdown_request(request)

    def drop_connections(self):
        # A dead address keeps no kept-alive connection either.
        with self.active_lock:
            for s in list(self.active):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class Servers:
    def __init__(self, context, host, direct_host, port, direct_port):
        self.context = context
        self.lock = threading.Lock()
        self.primary = TLSServer((host, port), context, "primary")
        self.direct_host = direct_host
        self.direct_port = direct_port
        self.direct = None
        threading.Thread(target=self.primary.serve_forever, daemon=True).start()
        self.start_direct()

    def start_direct(self):
        with self.lock:
            if self.direct is not None:
                return
            self.direct = TLSServer((self.direct_host, self.direct_port), self.context, "direct")
            self.direct_port = self.direct.server_address[1]
            threading.Thread(target=self.direct.serve_forever, daemon=True).start()

    def kill_direct(self):
        with self.lock:
            if self.direct is None:
                return
            self.direct.shutdown()
            self.direct.server_close()
            self.direct.drop_connections()
            self.direct = None


SERVERS = None


def main():
    global STATE, SERVERS
    p = argparse.ArgumentParser(description="Local stand-in of the Qorv account service")
    p.add_argument("--dir", required=True, help="folder for the CA, keys and ready.json")
    p.add_argument("--exit-when-missing", default="", help="exit once this path no longer exists")
    p.add_argument("--lifetime", type=float, default=0, help="exit after this many seconds (0: never)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--direct-host", default="127.0.0.2")
    p.add_argument("--direct-port", type=int, default=0)
    p.add_argument("--node", action="append", default=[],
                   help="id=..,name=..,code=..,protocol=socks|shadowsocks|trojan|vless|vmess,host=..,port=.., "
                        "shadowsocks: method=..,password=..; trojan: password=..,sni=..; vless/vmess: uuid=.., "
                        "security=tls|none, sni=..; trojan/vless/vmess: network=tcp|ws, path=.. (ws)")
    p.add_argument("--account", action="append", default=[], help="email:password, with a subscription")
    p.add_argument("--access-ttl", type=int, default=900)
    p.add_argument("--resend-after", type=int, default=30)
    p.add_argument("--order-pay-delay", type=float, default=5.0)
    p.add_argument("--grant-on-signup", action="store_true", help="new accounts get a month's subscription")
    p.add_argument("--min-version", default="1.0.0")
    p.add_argument("--recommended-version", default="1.1.0")
    p.add_argument("--allow-non-loopback", action="store_true",
                   help="serve --host/--direct-host even when they are not loopback addresses "
                        "(only inside a private network namespace, as the test world does)")
    p.add_argument("--ca-cert", help="sign the server certificate with this CA (PEM) instead of a new one")
    p.add_argument("--ca-key", help="the key of --ca-cert")
    p.add_argument("--cert-name", action="append", default=[],
                   help="an extra DNS name in the server certificate (its addresses are always in it)")
    p.add_argument("--probe-url", action="append", default=[],
                   help="a probe address the automatic-selection plan names (default: this server's /probe)")
    p.add_argument("--core-dns", default="",
                   help="a DNS server address written into every location's core_config (\"dns\".\"servers\")")
    args = p.parse_args()
    for host in (args.host, args.direct_host):
        if not (host.startswith("127.") or host in ("::1", "localhost")) and not args.allow_non_loopback:
            p.error("only loopback addresses are served (see --allow-non-loopback)")
    if bool(args.ca_cert) != bool(args.ca_key):
        p.error("--ca-cert and --ca-key go together")
    args.control_token = secrets.token_urlsafe(18)

    os.makedirs(args.dir, mode=0o700, exist_ok=True)
    ca_pem, crt, key = make_certificates(args.dir, (args.ca_cert, args.ca_key) if args.ca_cert else None,
                                         hosts=(args.host, args.direct_host), names=args.cert_name)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(crt, key)

    STATE = State(args)
    SERVERS = Servers(context, args.host, args.direct_host, args.port, args.direct_port)
    STATE.port = SERVERS.primary.server_address[1]

    ready = {"port": STATE.port, "direct_port": SERVERS.direct_port, "direct_host": args.direct_host,
             "host": args.host, "ca_file": ca_pem, "control_token": args.control_token, "pid": os.getpid()}
    tmp = os.path.join(args.dir, "ready.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.replace(tmp, os.path.join(args.dir, "ready.json"))
    log("listening on https://%s:%d%s (direct %s:%d)" % (args.host, STATE.port, API_PREFIX,
                                                         args.direct_host, SERVERS.direct_port))
    # A starter that cannot signal us (a Windows test under Wine sees no Unix
    # process ids) ends us by removing our folder; --lifetime bounds a run
    # whose starter died without cleaning up.
    ends = time.monotonic() + args.lifetime if args.lifetime > 0 else None
    try:
        while True:
            time.sleep(0.25 if args.exit_when_missing or ends else 3600)
            if args.exit_when_missing and not os.path.exists(args.exit_when_missing):
                break
            if ends is not None and time.monotonic() >= ends:
                break
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
