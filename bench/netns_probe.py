#!/usr/bin/env python3
"""Measurements for bench/report that must run inside a network namespace of their own (it brings
loopback up itself, so call it as `unshare --net -- python3 bench/netns_probe.py ...`, as root).

  startup agent|engine BUILD [--reduced]   one start: seconds from spawn to the port listening
  idle BUILD SECONDS                       a signed-in agent with the engine: RSS and CPU per process

Prints one JSON object on stdout; diagnostics go to stderr.
"""

import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

DASHBOARD_PORT = 18080
ENGINE_PORT = 8384
SERVER_PORT = 8080
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.05)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(cond, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(step)
    raise SystemExit(f"netns_probe: timed out after {timeout}s waiting for {what}")


def children(pid):
    """Every descendant of pid, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    out, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def proc_sample(pid):
    """(cpu seconds so far, RSS in KiB, private RSS in KiB) of one process; None once it is gone.
    Private is the resident memory less the file-backed pages (program and libraries), which
    other processes running the same files share."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/statm") as f:
            rss_pages, shared_pages = (int(v) for v in f.read().split()[1:3])
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS, rss_pages * PAGE_KB, (rss_pages - shared_pages) * PAGE_KB


def proc_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        return " ".join(a.decode(errors="replace") for a in args[:2] if a)
    except OSError:
        return "?"


def stop(proc, grace=15):
    """SIGTERM, then SIGKILL for the process and whatever it left running."""
    left = children(proc.pid)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def agent_env(home, reduced, server_url=None):
    env = dict(os.environ, HOME=home, TMPDIR=home)
    if reduced:
        env["SYNCTHING_BIN"] = os.path.join(home, "no-such-engine")
    else:
        env.pop("SYNCTHING_BIN", None)
    if server_url:
        env["WENDRAKE_SERVER_URL"] = server_url
        env["WENDRAKE_DOWNLOADS_URL"] = server_url
    return env


def startup(kind, build, reduced):
    home = tempfile.mkdtemp(prefix="tavrin-startup-")
    log = open(os.path.join(home, "out.log"), "wb")
    try:
        if kind == "agent":
            cmd, port = [os.path.join(build, "tavrin-agent")], DASHBOARD_PORT
            env = agent_env(home, reduced)
        else:
            cmd = ["syncthing", "serve", f"--home={home}/engine", f"--gui-address=127.0.0.1:{ENGINE_PORT}",
                   "--no-browser", "--no-restart"]
            port, env = ENGINE_PORT, dict(os.environ, HOME=home)
        start = time.monotonic()
        proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = start + 60
        while not listening(port):
            if proc.poll() is not None or time.monotonic() > deadline:
                stop(proc)
                raise SystemExit(f"netns_probe: {cmd[0]} did not listen on {port} (see its output in {home})")
            time.sleep(0.001)
        took = time.monotonic() - start
        stop(proc)
        return {"seconds": took}
    finally:
        log.close()
        shutil.rmtree(home, ignore_errors=True)


def http(method, url, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:
        return 0, str(e)


def dashboard_token(dash):
    """The dashboard's change token, from the cookie its page comes with: every change carries it."""
    port = dash.rsplit(":", 1)[1]
    with urllib.request.urlopen(dash + "/", timeout=30) as r:
        for cookie in r.headers.get_all("Set-Cookie") or []:
            name, _, rest = cookie.partition("=")
            if name == f"tavrin-token-{port}":
                return rest.split(";", 1)[0]
    raise SystemExit("netns_probe: the dashboard page came without its token")


def idle(build, seconds):
    home = tempfile.mkdtemp(prefix="tavrin-idle-")
    server = agent = None
    try:
        server_url = f"http://127.0.0.1:{SERVER_PORT}"
        server = subprocess.Popen(
            [os.path.join(build, "tavrin-server"), "--listen", f"127.0.0.1:{SERVER_PORT}", "--data",
             os.path.join(home, "server-data")],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, "server.log"), "wb"), stdin=subprocess.DEVNULL)
        wait_until(lambda: listening(SERVER_PORT), 30, "tavrin-server")
        email, password = "bench@example.org", "bench-password-1"
        status, text = http("POST", server_url + "/auth/register",
                            {"email": email, "password": password, "display_name": "Bench"})
        if status != 201:
            raise SystemExit(f"netns_probe: register: {status} {text}")

        agent = subprocess.Popen([os.path.join(build, "tavrin-agent")], env=agent_env(home, False, server_url),
                                 stdout=open(os.path.join(home, "agent.out"), "wb"), stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        dash = f"http://127.0.0.1:{DASHBOARD_PORT}"
        wait_until(lambda: listening(DASHBOARD_PORT), 30, "the dashboard")
        status, text = http("POST", dash + "/ui/login", {"email": email, "password": password},
                            {"X-Tavrin-Token": dashboard_token(dash)})
        if status != 200:
            raise SystemExit(f"netns_probe: sign-in through the dashboard: {status} {text}")

        def ready():
            s, t = http("GET", dash + "/ui/status")
            st = json.loads(t) if s == 200 else {}
            return st.get("logged_in") and st.get("syncthing_running") and st.get("device_id")

        wait_until(ready, 120, "a signed-in agent with the engine running", step=0.5)
        time.sleep(10)  # let the start-up work (registration, first folder pass) finish

        pids = {"agent": agent.pid}
        for i, pid in enumerate(sorted(children(agent.pid))):
            pids[f"engine {i + 1}"] = pid
        first = {name: proc_sample(pid) for name, pid in pids.items()}
        samples = {name: [] for name in pids}  # (RSS, private RSS) once a second
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            for name, pid in pids.items():
                s = proc_sample(pid)
                if s:
                    samples[name].append(s[1:])
            time.sleep(1)
        elapsed = time.monotonic() - start
        out = {"seconds": elapsed, "processes": {}}
        for name, pid in pids.items():
            last = proc_sample(pid)
            if not first[name] or not last:
                raise SystemExit(f"netns_probe: {name} ({proc_name(pid)}) ended during the idle period")
            rss, private = zip(*samples[name])
            out["processes"][name] = {
                "command": proc_name(pid),
                "cpu_percent": 100 * (last[0] - first[name][0]) / elapsed,
                "rss_kib_median": statistics.median_high(rss),
                "rss_kib_max": max(rss),
                "private_kib_median": statistics.median_high(private),
            }
        return out
    finally:
        for p in (agent, server):
            if p:
                stop(p)
        shutil.rmtree(home, ignore_errors=True)


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "startup":
        result = startup(args[1], args[2], "--reduced" in args)
    elif len(args) == 3 and args[0] == "idle":
        result = idle(args[1], float(args[2]))
    else:
        raise SystemExit(__doc__)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
