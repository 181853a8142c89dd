"""Start of the launcher to the play button's first real state, against a loopback content host.

Run under Xvfb (bench/run.sh does). Arguments: the launcher's test build, the sample host's content tool
(sample_content). Its peer in the same run: start to the page's document being loaded, taken the same way.
Prints "BENCH <name> <value> <unit>" lines.
"""
import functools
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

LAUNCHER, CONTENT_TOOL = sys.argv[1], sys.argv[2]
RUNS = int(os.environ.get("PAGE_BENCH_RUNS", "5"))
FIRST_STATES = ("install", "play", "update", "repair")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def run_once(web, origin):
    home = tempfile.mkdtemp(prefix="tessary_page_bench.")
    os.environ.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
                      DBUS_SESSION_BUS_ADDRESS="disabled:", TESSARY_TEST_CONTENT_BASE_URL=origin + "/tessary/Morrowgale/",
                      TESSARY_TEST_GAME_WEB_ORIGIN=origin)
    opts = Options()
    opts.binary_location = LAUNCHER
    opts.add_argument("--automation")
    opts.set_capability("browserName", "tessary-launcher")
    began = time.monotonic()
    driver = webdriver.WebKitGTK(options=opts, service_log_path=os.path.join(home, "driver.log"))
    loaded = first = None
    try:
        routed = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "(async () => { while (!window.__TESSARY__) await new Promise(r => setTimeout(r, 5)); })()"
            ".then(() => window.__TESSARY__.invoke('get_variant_state'))"
            ".then(() => done(true), e => done(!(typeof e === 'string' && e.endsWith('not found'))));")
        if not routed:
            raise RuntimeError("the launcher answers the page's commands with 'not found'")
        while first is None and time.monotonic() - began < 60:
            state, ready = driver.execute_script(
                "return [document.querySelector('button[data-state]')?.dataset.state ?? null,"
                " document.readyState === 'complete']")
            now = (time.monotonic() - began) * 1000
            if ready and loaded is None:
                loaded = now
            if state in FIRST_STATES:
                first = now
            time.sleep(0.005)
    finally:
        driver.quit()
        shutil.rmtree(home, ignore_errors=True)
    if first is None:
        raise RuntimeError("the play button showed no first state within 60 s")
    return first, loaded


def main():
    web = tempfile.mkdtemp(prefix="tessary_page_bench_web.")
    subprocess.run([CONTENT_TOOL, os.path.join(web, "tessary", "Morrowgale")], check=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=web))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    try:
        runs = []
        for _ in range(RUNS):
            runs.append(run_once(web, origin))
    finally:
        server.shutdown()
        shutil.rmtree(web, ignore_errors=True)
    first = statistics.median(r[0] for r in runs)
    loaded = statistics.median(r[1] for r in runs)
    print("BENCH page_first_state_ms %.0f ms" % first)
    print("BENCH page_loaded_ms %.0f ms" % loaded)
    print("BENCH page_first_state_after_load_ms %.0f ms" % (first - loaded))


if __name__ == "__main__":
    main()
