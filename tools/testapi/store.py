"""The test API's data: accounts, tokens, devices, sites, nodes and leases, and the endpoint
handlers that answer from it, so that the replies of different calls agree with each other.

Every handler takes a `Call` and returns (status, content type, body bytes). The caller holds
`Store.lock` around each handler, so handlers never lock themselves.
"""

import copy
import hashlib
import json
import os
import secrets
import threading
import time
import urllib.parse

SUCCESS = 10000


def sha512_hex(text):
    return hashlib.sha512(text.encode("utf-8")).hexdigest()


def envelope(code, data=None, message="ok", with_data=True):
    reply = {"code": code, "message": message}
    if with_data:
        reply["data"] = data
    return reply


_ACCOUNT_DEFAULTS = {
    "username": "user", "passwordDigest": "", "passCode": "", "disabled": False, "appId": 1,
    "edgeId": 0, "clusterId": 7, "orgId": "veltrune-demo", "access": {"saas": 1, "vlan": 1},
}


class Call:
    """One request as the handlers see it."""

    def __init__(self, method, path, query, headers, body, listener):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers  # lower-cased names -> last value
        self.body = body
        self.listener = listener

    def json_body(self):
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return value if isinstance(value, dict) else None


def _json(status, value):
    return status, "application/json", json.dumps(value, ensure_ascii=False).encode("utf-8")


def seed_state(args, now):
    """The data a fresh server starts with; tests replace parts through the admin port."""
    relay_host, _, relay_port = args.relay.rpartition(":")

    def member(email, username, password, user_id):
        return {
            "email": email,
            "username": username,
            "passwordDigest": sha512_hex(password),
            "passCode": "",
            "disabled": False,
            "userId": user_id,
            "appId": 1,
            "edgeId": 0,
            "clusterId": 7,
            "orgId": "veltrune-demo",
            "access": {"saas": 1, "vlan": 1},
        }

    # A small demo organisation: two members who can sign in (a second person, or a second
    # program in the end-to-end tests, uses the colleague), two devices already online, one office
    # site, the notices and the team's links. Every address stays on loopback or under .test.
    accounts = [member(args.email, "demo", args.password, 1001)]
    if args.colleague_email and args.colleague_email != args.email:
        accounts.append(member(args.colleague_email, "colleague", args.colleague_password, 1002))
    return {
        "accounts": accounts,
        "network": {
            "subnet": "10.77.0.0", "gateway": "10.77.0.1", "mask": 24, "mtu": 1400,
            "dns": ["10.77.0.1"], "routes": ["10.77.0.0/24"], "clusterId": 7,
            "teamDns": {"server": "10.77.0.1", "domains": ["corp.veltrune.test"]},
            "leaseSeconds": 86400,
        },
        "devices": [
            {"did": "did-alpha-0001", "hostname": "zhang-thinkpad", "ip": "10.77.0.11",
             "platform": "linux", "active_at": now},
            {"did": "did-beta-0002", "hostname": "frontdesk-pc", "ip": "10.77.0.12",
             "platform": "windows", "active_at": now},
        ],
        "edges": [
            {"id": 1, "name": "上海办公室", "cidrs": "192.168.50.0/24", "internal_ip": "10.77.0.2",
             "last_active": now, "type": 1, "cluster_id": 7},
        ],
        "nodes": [
            {"id": 1, "created_at": now, "updated_at": now, "deleted_at": None,
             "protocol": "tcp", "ip": relay_host or "127.0.0.1", "port": int(relay_port or 0),
             "cipher": os.environ.get("VELTRUNE_RELAY_KEY", "chacha20-poly1305"), "edge_id": 0,
             "name": "Local relay"},
        ],
        "direct": {},
        "nodeType": 1,
        # As an administrator would type them (the second with the spaces of a pasted line).
        "notes": [
            "欢迎加入 Quorlane 演示团队：连上组网后即可访问办公室站点 192.168.50.0/24 里的文件服务器和打印机。",
            "  本周六 22:00–23:00 办公室网关例行维护，期间站点可能断开几分钟，无需重连。  ",
            "远程桌面请在对方同意后再连接，PIN 码只当面或电话告知，不要发到群聊里。",
            "连不上时请先在首页点「网络诊断」，把报告复制给 IT 支持（分机 8000）。",
            "这是本机演示服务：账号、设备和站点都是示例数据，所有地址只在本机回环网卡上。",
        ],
        "teamNav": {"team": True, "intro_url": "https://intro.corp.veltrune.test/",
                    "links": [
                        {"name": "团队知识库", "url": "https://wiki.corp.veltrune.test/"},
                        {"name": "工单系统", "url": "https://tickets.corp.veltrune.test/"},
                        {"name": "代码仓库", "url": "https://git.corp.veltrune.test/"},
                        {"name": "请假与报销", "url": "https://oa.corp.veltrune.test/"},
                    ]},
        "ssoOrgs": {"veltrune-demo": {"email": args.email, "enabled": True,
                                      "platform": "oidc"}},
        "rateLimit": {"up_mbps": 0, "down_mbps": 0},
        # When set, renew replies carry exactly this "data" object instead of the computed one.
        "renewData": None,
    }


class Store:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.app_key = args.app_key
        self.state = seed_state(args, int(time.time()))
        self.tokens = {}      # token text -> {"email", "expires"}
        self.leases = {}      # uniq_id -> {"did", "ip", "email"}
        self.sso_codes = {}   # code -> {"email", "expires"}
        self.primary_port = 0
        self.routes = {
            ("POST", "/api/v1/tunnel/fernlace/user/login"): self.login,
            ("POST", "/api/v1/user/signup"): self.signup,
            ("GET", "/api/v2/tunnel/fernlace/network/"): self.node_list,
            ("GET", "/api/v1/tunnel/fernlace/user/peers"): self.peers,
            ("GET", "/api/v1/tunnel/fernlace/network/acquire"): self.acquire,
            ("GET", "/api/v1/user/client/notes"): self.notes,
            ("GET", "/api/v1/tunnel/team/nav-links"): self.team_nav,
            ("POST", "/api/v1/sso/authorize"): self.sso_authorize,
            ("POST", "/api/v1/sso/token"): self.sso_token,
            ("GET", "/sso/login"): self.sso_login_page,
            ("POST", "/api/v1/tunnel/fernlace/network/renew"): self.renew,
            # The public-address service of the network diagnosis, for the local run.
            ("GET", "/json"): self.public_address,
        }

    # --- dispatch -------------------------------------------------------------------------

    def handle(self, call):
        handler = self.routes.get((call.method, call.path))
        if handler is None:
            known_path = any(path == call.path for (_, path) in self.routes)
            if known_path:
                return _json(405, envelope(405, None, "method not allowed"))
            return _json(404, envelope(404, None, "not found"))
        return handler(call)

    # --- helpers --------------------------------------------------------------------------

    def account(self, email):
        for account in self.state["accounts"]:
            if account["email"] == email:
                return account
        return None

    def issue_token(self, email, lifetime=7 * 86400):
        token = secrets.token_hex(24)
        self.tokens[token] = {"email": email, "expires": time.time() + lifetime}
        return token, self.tokens[token]["expires"]

    def authenticated(self, call):
        """The account of the call's token; None when missing, unknown or expired."""
        token = call.headers.get("authorization")
        entry = self.tokens.get(token) if token else None
        if entry is None or entry["expires"] < time.time():
            return None
        return self.account(entry["email"])

    @staticmethod
    def unauthorized():
        return _json(401, envelope(401, None, "登录已失效", with_data=False))

    @staticmethod
    def wants_json(call):
        content_type = call.headers.get("content-type", "")
        return content_type.split(";")[0].strip().lower() == "application/json"

    def login_data(self, account):
        token, expires = self.issue_token(account["email"])
        now = int(time.time())
        return {
            "access_saas": account["access"]["saas"],
            "access_vlan": account["access"]["vlan"],
            "org": {
                "id": 501, "created_at": now - 86400, "updated_at": now, "deleted_at": None,
                "app_id": account["appId"], "username": account["username"],
                "nickname": account["username"], "email": account["email"],
                "email_verified": True, "role": 1, "gla_account": 0,
                "recommend_code": "", "org_id": account["orgId"], "last_login": now,
            },
            "token": {"app_id": account["appId"], "user_id": account["userId"],
                      "token": token, "expired_in": expires},
            "user": {
                "id": account["userId"], "created_at": now - 86400, "updated_at": now,
                "app_id": account["appId"], "user_id": account["userId"],
                "edge_id": account["edgeId"], "cluster_id": account["clusterId"],
                "username": account["username"], "email": account["email"], "status": 1,
                "last_login": now, "last_active": now,
            },
        }

    # --- endpoints ------------------------------------------------------------------------

    def login(self, call):
        body = call.json_body() if self.wants_json(call) else None
        if body is None:
            return _json(400, envelope(400, None, "请求格式错误"))
        account = self.account(body.get("email"))
        if (account is None or account["disabled"]
                or body.get("password") != account["passwordDigest"]
                or (account["passCode"] and body.get("pass_code") != account["passCode"])):
            return _json(200, envelope(200003, None, "用户名或密码错误"))
        return _json(200, envelope(SUCCESS, self.login_data(account)))

    def signup(self, call):
        body = call.json_body() if self.wants_json(call) else None
        if body is None:
            return _json(400, envelope(400, None, "请求格式错误"))
        if not self.app_key or call.headers.get("x-app-key") != self.app_key:
            return _json(200, envelope(100401, None, "应用密钥无效"))
        digest = body.get("password")
        if (not isinstance(digest, str) or len(digest) != 128
                or any(c not in "0123456789abcdef" for c in digest)):
            return _json(200, envelope(200002, None, "密码格式错误"))
        email, username = body.get("email"), body.get("username")
        if not isinstance(email, str) or "@" not in email or not isinstance(username, str):
            return _json(200, envelope(200004, None, "邮箱或用户名无效"))
        if self.account(email) is not None:
            return _json(200, envelope(200001, None, "邮箱已注册"))
        template = self.state["accounts"][0] if self.state["accounts"] else {}
        self.state["accounts"].append({
            "email": email, "username": username, "passwordDigest": digest, "passCode": "",
            "disabled": False, "userId": 1001 + len(self.state["accounts"]), "appId": 1,
            "edgeId": 0, "clusterId": template.get("clusterId", 7),
            "orgId": template.get("orgId", "veltrune-demo"),
            "access": {"saas": 1, "vlan": 1},
        })
        return _json(200, envelope(SUCCESS, {}))

    def node_list(self, call):
        if self.authenticated(call) is None:
            return self.unauthorized()
        data = {"direct": self.state["direct"], "nodes": self.state["nodes"]}
        if self.state["nodeType"] is not None:
            data["node_type"] = self.state["nodeType"]
        return _json(200, envelope(SUCCESS, data))

    def peers(self, call):
        if self.authenticated(call) is None:
            return self.unauthorized()
        return _json(200, envelope(SUCCESS, {"devices": self.state["devices"],
                                             "edges": self.state["edges"]}))

    def _free_ip(self):
        net = self.state["network"]
        prefix = net["subnet"].rsplit(".", 1)[0]
        used = {d["ip"] for d in self.state["devices"]} | {net["gateway"]}
        used |= {e["internal_ip"] for e in self.state["edges"]}
        for host in range(20, 255):
            candidate = prefix + "." + str(host)
            if candidate not in used:
                return candidate
        return None

    def acquire(self, call):
        account = self.authenticated(call)
        if account is None:
            return self.unauthorized()
        did, name = call.headers.get("x-did", ""), call.headers.get("x-name", "")
        platform = call.headers.get("x-platform", "")
        if not did or not name or not platform:
            return _json(200, envelope(300002, None, "设备信息不完整"))
        device = next((d for d in self.state["devices"] if d["did"] == did), None)
        if device is None:
            ip = self._free_ip()
            if ip is None:
                return _json(200, envelope(300003, None, "地址已分配完"))
            device = {"did": did, "hostname": name, "ip": ip, "platform": platform,
                      "active_at": int(time.time())}
            self.state["devices"].append(device)
        device.update(hostname=name, platform=platform, active_at=int(time.time()))
        net = self.state["network"]
        uniq = secrets.token_hex(16)
        self.leases[uniq] = {"did": did, "ip": device["ip"], "email": account["email"]}
        data = {"ip": device["ip"], "gateway": net["gateway"], "mask": net["mask"],
                "mtu": net["mtu"], "dns": net["dns"], "routes": net["routes"],
                "uniq_id": uniq, "expired_at": int(time.time()) + net["leaseSeconds"],
                "cluster_id": net["clusterId"]}
        if net.get("teamDns") is not None:
            data["team_dns"] = net["teamDns"]
        return _json(200, envelope(SUCCESS, data))

    def notes(self, call):
        if self.authenticated(call) is None:
            return self.unauthorized()
        return _json(200, {"code": SUCCESS, "data": self.state["notes"]})

    @staticmethod
    def public_address(call):
        return _json(200, {"ip": "127.0.0.1", "city": "本机", "org": "Quorlane 演示服务"})

    def team_nav(self, call):
        if self.authenticated(call) is None:
            return self.unauthorized()
        return _json(200, envelope(SUCCESS, self.state["teamNav"]))

    def sso_authorize(self, call):
        body = call.json_body() if self.wants_json(call) else None
        if body is None:
            return _json(400, envelope(400, None, "请求格式错误"))
        org = self.state["ssoOrgs"].get(body.get("org"))
        if org is None or not org["enabled"]:
            return _json(200, envelope(200013, None, "企业不存在"))
        account = self.account(org["email"])
        if account is None or account["disabled"]:
            return _json(200, envelope(200011, None, "账号已停用"))
        query = urllib.parse.urlencode({"org": body.get("org"), "state": body.get("state", "")})
        url = "https://127.0.0.1:%d/sso/login?%s" % (self.primary_port, query)
        return _json(200, envelope(SUCCESS, {"url": url, "platform": org["platform"]}))

    def mint_sso_code(self, email):
        code = secrets.token_urlsafe(18)
        self.sso_codes[code] = {"email": email, "expires": time.time() + 300}
        return code

    def sso_login_page(self, call):
        """Stands in for the identity provider: signs the org's account in at once and sends
        the browser back to the program's own URL scheme."""
        params = urllib.parse.parse_qs(call.query)
        org = self.state["ssoOrgs"].get((params.get("org") or [""])[0])
        if org is None:
            return 404, "text/plain; charset=utf-8", b"unknown organisation\n"
        code = self.mint_sso_code(org["email"])
        target = "veltrune://sso/callback?" + urllib.parse.urlencode(
            {"code": code, "state": (params.get("state") or [""])[0]})
        page = ('<!doctype html><meta charset="utf-8"><title>SSO</title>'
                '<p><a href="%s">返回 Quorlane</a></p>' % target)
        return 200, "text/html; charset=utf-8", page.encode("utf-8")

    def sso_token(self, call):
        body = call.json_body() if self.wants_json(call) else None
        if body is None:
            return _json(400, envelope(400, None, "请求格式错误"))
        entry = self.sso_codes.pop(body.get("code"), None)  # a code works once
        if entry is None or entry["expires"] < time.time():
            return _json(200, envelope(200012, None, "授权码无效或已过期"))
        account = self.account(entry["email"])
        if account is None or account["disabled"]:
            return _json(200, envelope(200011, None, "账号已停用"))
        return _json(200, envelope(SUCCESS, self.login_data(account)))

    def renew(self, call):
        if self.authenticated(call) is None:
            return self.unauthorized()
        body = call.json_body() if self.wants_json(call) else None
        lease = self.leases.get(body.get("uniq_id")) if body else None
        if lease is None or body.get("ip") != lease["ip"]:
            return _json(200, envelope(300404, None, "租约不存在"))
        device = next((d for d in self.state["devices"] if d["did"] == lease["did"]), None)
        if device is not None:
            device["active_at"] = int(time.time())
        if self.state["renewData"] is not None:
            return _json(200, envelope(SUCCESS, self.state["renewData"]))
        routes = [e["cidrs"] for e in self.state["edges"]]
        data = {"routes": routes, "team_dns": self.state["network"].get("teamDns"),
                "rate_limit": self.state["rateLimit"]}
        return _json(200, envelope(SUCCESS, data))

    # --- admin ----------------------------------------------------------------------------

    def snapshot(self):
        return copy.deepcopy(self.state)

    def patch(self, changes):
        unknown = [k for k in changes if k not in self.state]
        if unknown:
            raise KeyError("unknown state keys: " + ", ".join(unknown))
        for key, value in changes.items():
            self.state[key] = value
        for index, account in enumerate(self.state["accounts"]):
            # Accounts given with a clear password are stored the way the client sends it.
            if "password" in account:
                account["passwordDigest"] = sha512_hex(account.pop("password"))
            for key, value in _ACCOUNT_DEFAULTS.items():
                account.setdefault(key, copy.deepcopy(value))
            account.setdefault("userId", 1001 + index)
