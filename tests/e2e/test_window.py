"""The launcher's real window under Xvfb, driven through WebKitWebDriver.

Environment: TESSARY_LAUNCHER (the test build of the launcher), TESSARY_E2E_OUT (folder for the
screenshot), TESSARY_E2E_DEFAULT_PAGE=1 when the shell's own page is embedded, TESSARY_E2E_THREAD_FAULT_LIB
(the library preloaded to make the launcher's thread starts fail on request).
"""
import functools
import http.server
import json
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options

LAUNCHER = os.environ["TESSARY_LAUNCHER"]
OUT = os.environ.get("TESSARY_E2E_OUT", tempfile.gettempdir())
# The launcher's version as the window's launcher reports it (a test build may be given one).
VERSION = "9.8.7-e2e"


class ContentHost:
    """Serves a folder on 127.0.0.1 at an ephemeral port."""

    def __init__(self, root):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=root)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


def launcher_env(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
               DBUS_SESSION_BUS_ADDRESS="disabled:")
    return env


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tessary_e2e.")
        content = os.path.join(cls.home, "content")
        os.makedirs(os.path.join(content, "tessary"))
        with open(os.path.join(content, "tessary", "test_schedule.json"), "w") as f:
            json.dump({"tests": [{"name": "first"}]}, f)
        cls.host = ContentHost(content)
        cls.opener_log = os.path.join(cls.home, "opened.txt")
        cls.thread_fault = os.path.join(cls.home, "no-threads")
        env = launcher_env(cls.home)
        env.update(TESSARY_TEST_CONTENT_BASE_URL=cls.host.origin + "/tessary/Morrowgale/",
                   TESSARY_TEST_GAME_WEB_ORIGIN="https://www.example.invalid", TESSARY_TEST_OPENER_LOG=cls.opener_log,
                   TESSARY_TEST_VERSION=VERSION, TESSARY_E2E_THREAD_FAULT=cls.thread_fault,
                   LD_PRELOAD=os.environ["TESSARY_E2E_THREAD_FAULT_LIB"])
        os.environ.update(env)  # the driver starts the launcher with its own environment
        opts = Options()
        opts.binary_location = LAUNCHER
        opts.add_argument("--automation")
        opts.set_capability("browserName", "tessary-launcher")
        cls.driver = webdriver.WebKitGTK(options=opts, service_log_path=os.path.join(cls.home, "driver.log"))
        WebDriverWait(cls.driver, 20).until(
            lambda d: d.execute_script("return document.readyState === 'complete' && !!window.__TESSARY__"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.host.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def log_text(self):
        with open(os.path.join(self.home, "state", "TessaryLauncher", "logs", "Tessary Launcher.log")) as f:
            return f.read()

    def call(self, expression):
        """Runs an async expression in the page; returns ["ok", value] or ["err", rejection]."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "(async () => " + expression + ")().then(v => done(['ok', v]), e => done(['err', e]));")

    def test_commands_through_the_bridge(self):
        shell = "window.__TESSARY__"
        games = os.path.join(self.home, "games")
        os.makedirs(games, exist_ok=True)
        cases = [
            ("sync command", shell + ".invoke('test_sync_echo', {a: 1, s: 'x'})", ["ok", {"a": 1, "s": "x"}]),
            ("task command", shell + ".invoke('test_task_echo', {delay_ms: 50, b: [1, 2]})",
             ["ok", {"delay_ms": 50, "b": [1, 2]}]),
            ("rejection as ErrorResponse", shell + ".invoke('test_reject_msg')", ["err", {"msg": "test failure"}]),
            ("rejection as bare text", shell + ".invoke('test_reject_bare')", ["err", "bare failure"]),
            ("unknown command", shell + ".invoke('get_ram ')", ["err", "Command get_ram  not found"]),
            # The launcher's own commands through the router: both kinds, both rejection forms, an argument error.
            ("router sync command", shell + ".invoke('validate_install_path', {path: %s})" % json.dumps(games),
             ["ok", None]),
            ("router task command", shell + ".invoke('is_dev_mode', {unused: 1})", ["ok", False]),
            ("router rejection as ErrorResponse", shell + ".invoke('get_master_manifest')",
             ["err", {"msg": "master manifest is not yet initialized"}]),
            ("router rejection as bare text", shell + ".invoke('get_disk_space', {path: 'relative'})",
             ["err", "Could not find disk information for path: relative"]),
            ("router argument error", shell + ".invoke('validate_install_path', {path: 5})",
             ["err", "invalid args `path` for command `validate_install_path`: invalid type: integer `5`,"
                     " expected a string"]),
        ]
        for name, expression, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.call(expression), expected)

    def test_events_arrive_in_emission_order_before_the_answer(self):
        result = self.call(
            "{ const seen = []; const off = await window.__TESSARY__.listen('test_event', e => seen.push(e.payload.n));"
            "  await window.__TESSARY__.invoke('test_emit', {count: 200}); off(); return seen; }")
        self.assertEqual(result, ["ok", list(range(200))])

    def test_page_is_served_from_the_own_scheme_under_its_policy(self):
        d = self.driver
        self.assertTrue(d.execute_script("return location.href").startswith("tessary://app/"))
        self.assertEqual(d.execute_script("return window.__TESSARY__.settings"),
                         {"contentBaseUrl": self.host.origin + "/tessary/Morrowgale/",
                          "gameWebUrl": "https://www.example.invalid", "launcherVersion": VERSION})
        injected = d.execute_script(
            "const s = document.createElement('script'); s.textContent = 'window.__injected = 1';"
            "document.head.appendChild(s); return window.__injected === 1;")
        self.assertFalse(injected, "an inline script without a hash ran")
        if os.environ.get("TESSARY_E2E_DEFAULT_PAGE") == "1":
            self.assertEqual(d.execute_script("return document.documentElement.dataset.boot"), "inline")
        d.execute_script("location.href = 'https://example.invalid/'")
        time.sleep(0.5)
        self.assertTrue(d.execute_script("return location.href").startswith("tessary://app/"))

    def test_only_the_pages_own_origin_is_loaded(self):
        d = self.driver
        page = d.execute_script("window.__e2eStay = 1; return location.href")
        # The log leaves out a user name.
        for target, logged in [("tessary://evil/index.html", "tessary://evil/index.html"),
                               ("tessary://app.evil/index.html", "tessary://app.evil/index.html"),
                               ("tessary://app:8080/index.html", "tessary://app:8080/index.html"),
                               ("tessary://user@app/index.html", "tessary://app/index.html")]:
            with self.subTest(target):
                d.execute_script("location.href = arguments[0]", target)
                time.sleep(0.5)
                self.assertEqual(d.execute_script("return location.href"), page)
                self.assertEqual(d.execute_script("return window.__e2eStay"), 1, "the page was replaced")
                self.assertIn("][tessary_shell][WARN] Refused navigation to " + logged + "\n", self.log_text())
        # The page's own origin still loads.
        d.execute_script("location.reload()")
        WebDriverWait(d, 20).until(
            lambda d: d.execute_script("return document.readyState === 'complete' && !window.__e2eStay"))
        self.assertEqual(d.execute_script("return location.href"), page)

    def test_the_version_label_shows_the_launchers_version(self):
        if os.environ.get("TESSARY_E2E_DEFAULT_PAGE") == "1":
            self.skipTest("the shell's own page has no version label")
        label = WebDriverWait(self.driver, 20).until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('span')].map(s => s.textContent.trim())"
            ".find(t => t.startsWith('Launcher v'))"))
        self.assertEqual(label, "Launcher v" + VERSION)

    def test_a_thread_that_cannot_start_ends_the_call_with_a_rejection(self):
        shell = "window.__TESSARY__"
        fetch = shell + ".fetch('" + self.host.origin + "/tessary/test_schedule.json')"
        open(self.thread_fault, "w").close()
        try:
            results = [self.call(fetch), self.call(shell + ".invoke('is_dev_mode')")]
        finally:
            os.remove(self.thread_fault)
        self.assertEqual(results, [["err", "fetch failed: Resource temporarily unavailable"],
                                   ["err", "command is_dev_mode could not be started: Resource temporarily unavailable"]])
        # The launcher runs on, and the same calls are answered.
        self.assertEqual(self.call("(await " + fetch + ").status"), ["ok", 200])
        self.assertEqual(self.call(shell + ".invoke('is_dev_mode')"), ["ok", False])

    def test_opening_and_fetching_stay_in_scope(self):
        shell = "window.__TESSARY__"
        refused = [
            shell + ".openUrl('file:///etc/passwd')",
            shell + ".openUrl('javascript:alert(1)')",
            shell + ".openFile('/tmp/readme.txt')",
            shell + ".openPath('/etc')",
            shell + ".openPath('/etc/readme.txt')",
            shell + ".fetch('https://example.invalid/x.json')",
            shell + ".fetch('" + self.host.origin + "/tessary/test_schedule.json', {method: 'POST'})",
        ]
        for expression in refused:
            with self.subTest(expression):
                self.assertEqual(self.call(expression)[0], "err")
        self.assertEqual(self.call(shell + ".openUrl('https://example.invalid/news')"), ["ok", None])
        fetched = self.call("{ const r = await " + shell + ".fetch('" + self.host.origin +
                            "/tessary/test_schedule.json'); return [r.status, JSON.parse(r.body)]; }")
        self.assertEqual(fetched, ["ok", [200, {"tests": [{"name": "first"}]}]])

        # A click on a link that opens a new window goes to the system's opener, once.
        self.driver.execute_script(
            "const a = document.createElement('a'); a.id = 'e2e-link'; a.target = '_blank';"
            "a.href = 'https://example.invalid/clicked'; a.textContent = 'link';"
            "a.style = 'position:fixed;left:600px;top:400px;z-index:9999;font-size:30px;background:#fff';"
            "document.body.appendChild(a);")
        self.driver.find_element(By.ID, "e2e-link").click()
        time.sleep(0.5)
        self.driver.execute_script("document.getElementById('e2e-link').remove()")
        with open(self.opener_log) as f:
            opened = f.read().splitlines()
        self.assertEqual(opened, ["https://example.invalid/news", "https://example.invalid/clicked"])
        self.assertTrue(self.driver.execute_script("return location.href").startswith("tessary://app/"))

    def test_page_log_lines_reach_the_log_file(self):
        self.call("window.__TESSARY__.log(5, '[E2E] shown', '')")
        self.call("window.__TESSARY__.log(3, '[E2E] held back', '')")
        self.call("window.__TESSARY__.log(3, '[E2E] with location', 'tessary://app/app.js:1:1')")
        # One call is one line: a line break cannot start a forged line, nor a bracket end the target.
        self.call("window.__TESSARY__.log(3, '[E2E] a\\n[2020-01-01][00:00:00][tessary_launcher_lib][ERROR] forged',"
                  " 'app.js][ERROR] x')")
        time.sleep(0.3)
        text = self.log_text()
        self.assertIn("][webview][ERROR] [E2E] shown\n", text)
        self.assertNotIn("held back", text)
        self.assertIn("][webview:tessary://app/app.js:1:1][INFO] [E2E] with location\n", text)
        self.assertIn("][webview:app.js\\u{5d}\\u{5b}ERROR\\u{5d} x][INFO] [E2E] a\\n"
                      "[2020-01-01][00:00:00][tessary_launcher_lib][ERROR] forged\n", text)
        self.assertFalse(any(line.startswith("[2020-01-01]") for line in text.splitlines()))

    def test_frameless_window_screenshot(self):
        d = self.driver
        rect = d.get_window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1280, 720))
        d.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
        path = os.path.join(OUT, "e2e-window.png")
        self.assertTrue(d.save_screenshot(path))
        with open(path, "rb") as f:
            head = f.read(24)
        self.assertEqual(struct.unpack(">II", head[16:24]), (1280, 720))


class StartTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tessary_e2e.")
        self.env = launcher_env(self.home)

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_data_folder_that_is_a_file_stops_the_start(self):
        os.makedirs(os.path.join(self.home, "data"))
        open(os.path.join(self.home, "data", "TessaryLauncher"), "w").close()
        r = subprocess.run([LAUNCHER], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertIn("error while running Tessary Launcher: ", r.stderr)
        self.assertIn("TessaryLauncher", r.stderr)
        self.assertNotIn("Setting up patcher state", r.stdout)

    def test_second_start_raises_the_first_and_starts_nothing(self):
        first = subprocess.Popen([LAUNCHER], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 20
            sock = os.path.join(self.home, "data", "TessaryLauncher", "launcher.sock")
            while not os.path.exists(sock) and time.time() < deadline:
                time.sleep(0.05)
            second = subprocess.run([LAUNCHER], env=self.env, capture_output=True, text=True, timeout=30)
            self.assertEqual(second.returncode, 0)
            self.assertEqual(second.stderr, "Tessary Launcher is already running; its window was raised\n")
            self.assertEqual(second.stdout, "")
            self.assertIsNone(first.poll())
        finally:
            first.terminate()
            first.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
