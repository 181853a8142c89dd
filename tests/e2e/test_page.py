"""The page in the launcher's real window under Xvfb, driven through WebKitWebDriver, against the sample
content host on 127.0.0.1 (sample/sample_host.py: the variant "release" at 1.0.0, version 2.0.0 ready to be
published, news and the playtest schedule).

Environment: TESSARY_LAUNCHER (the test build of the launcher), TESSARY_SAMPLE_CONTENT (the sample host's
content tool), TESSARY_FOCUS_WINDOW (the tool that takes the input focus from the launcher's window),
TESSARY_E2E_OUT (folder for the screenshots), TESSARY_E2E_VERSION (the build's version).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sample"))
import sample_host  # noqa: E402
import x11  # noqa: E402

LAUNCHER = os.environ["TESSARY_LAUNCHER"]
CONTENT_TOOL = os.environ["TESSARY_SAMPLE_CONTENT"]
FOCUS_WINDOW = os.environ["TESSARY_FOCUS_WINDOW"]
OUT = os.environ.get("TESSARY_E2E_OUT", tempfile.gettempdir())
DICTIONARIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "src", "lib", "i18n")
# The labels of the main button's states.
BUTTON_LABELS = ["actions.install", "actions.update", "actions.repair", "actions.play", "actions.stop", "actions.retry",
                 "actions.downloading", "actions.verifying", "actions.repairing", "ui.loading"]


class WindowTest(unittest.TestCase):
    """One launcher for the class, in a home folder of its own, against a sample host of its own."""

    host_down = False  # the host refuses connections until `host.up()`

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tessary_page_e2e.")
        web = os.path.join(cls.home, "web")
        sample_host.write_site(web, CONTENT_TOOL)
        cls.host = sample_host.SampleHost(web, down=cls.host_down)
        cls.games = os.path.join(cls.home, "games")
        os.makedirs(cls.games)
        cls.root = os.path.join(cls.games, "TessaryStudios", "Morrowgale", "release")
        os.environ.update(HOME=cls.home, XDG_DATA_HOME=os.path.join(cls.home, "data"),
                          XDG_STATE_HOME=os.path.join(cls.home, "state"), DBUS_SESSION_BUS_ADDRESS="disabled:",
                          TESSARY_TEST_CONTENT_BASE_URL=cls.host.content_base_url,
                          TESSARY_TEST_GAME_WEB_ORIGIN=cls.host.origin)
        opts = Options()
        opts.binary_location = LAUNCHER
        opts.add_argument("--automation")
        opts.set_capability("browserName", "tessary-launcher")
        cls.driver = webdriver.WebKitGTK(options=opts, service_log_path=os.path.join(cls.home, "driver.log"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.host.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def until(self, what, timeout=60):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: what())
        except TimeoutException:
            self.fail("still waiting after %s s; the page shows %s" % (timeout, self.js(
                "return [document.querySelector('button[data-state]')?.dataset.state,"
                " document.querySelector('[data-view]')?.dataset.view, document.body.innerText]")))

    def state(self):
        return self.js("return document.querySelector('button[data-state]')?.dataset.state ?? null")

    def wait_state(self, state, timeout=60):
        self.until(lambda: self.state() == state, timeout)

    def click_text(self, selector, text):
        for e in self.driver.find_elements(By.CSS_SELECTOR, selector):
            if text in e.text:
                self.click(e)
                return
        self.fail("no %s with %r" % (selector, text))

    def click(self, element):
        """Clicks once the element has stopped moving (a popover places itself after its content changed)."""
        self.driver.execute_async_script(
            "const [e, done] = arguments; let last = '';"
            "const look = () => { const r = JSON.stringify(e.getBoundingClientRect());"
            " if (r === last) done(); else { last = r; requestAnimationFrame(() => requestAnimationFrame(look)); } };"
            "look();", element)
        element.click()

    def shot(self, name):
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
        self.assertTrue(self.driver.save_screenshot(os.path.join(OUT, name)))

    def open_options(self):
        self.driver.find_element(By.CSS_SELECTOR, '[aria-label="Game options"]').click()
        self.until(lambda: self.js("return !!document.querySelector('[data-options]')"))

    def overflowing(self, selector):
        """Texts below the element that are wider than a box they sit in: a button, a box that clips,
        or the element itself. Each as [text, text's left and right, box's inner left and right]."""
        return self.js(
            "const scope = document.querySelector(arguments[0]); const out = [];"
            "const walk = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);"
            "for (let n = walk.nextNode(); n; n = walk.nextNode()) {"
            "  if (!n.textContent.trim()) continue;"
            "  const range = document.createRange(); range.selectNodeContents(n);"
            "  const t = range.getBoundingClientRect(); if (!t.width) continue;"
            "  for (let el = n.parentElement; el; el = el.parentElement) {"
            "    const clips = getComputedStyle(el).overflowX !== 'visible';"
            "    if (el === scope || el.tagName === 'BUTTON' || clips) {"
            "      const b = el.getBoundingClientRect(); const left = b.left + el.clientLeft;"
            "      if (t.left < left - 0.5 || t.right > left + el.clientWidth + 0.5)"
            "        out.push([n.textContent.trim(), Math.round(t.left), Math.round(t.right),"
            "                  Math.round(left), Math.round(left + el.clientWidth)]);"
            "    }"
            "    if (el === scope) break;"
            "  }"
            "}"
            "return out;", selector)

    def labels(self, lang):
        with open(os.path.join(DICTIONARIES, lang + ".json")) as f:
            texts = json.load(f)
        return lambda key: texts[key.split(".")[0]][key.split(".")[1]]

    def assert_button_labels_fit(self, lang):
        """The main button's label fits in each of its states (its text set as the page sets it)."""
        label = self.labels(lang)
        for key in BUTTON_LABELS:
            self.js("const t = document.querySelector('button[data-state] > span:last-child').firstChild;"
                    "window.__label = window.__label ?? t.nodeValue; t.nodeValue = arguments[0];", label(key))
            self.driver.execute_async_script(
                "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
            self.assertEqual(self.overflowing("button[data-state]"), [], key)
            if key == "actions.update":
                self.shot("page-labels-%s-button.png" % lang)
        self.js("document.querySelector('button[data-state] > span:last-child').firstChild.nodeValue = window.__label;"
                "delete window.__label;")

    def assert_popover_labels_fit(self, lang, confirmation=False):
        """The options popover's labels fit, and with `confirmation` (an installed variant) those of the
        uninstall confirmation too."""
        label = self.labels(lang)
        self.open_options()
        self.assertEqual(self.overflowing("[data-options]"), [])
        self.shot("page-labels-%s-popover.png" % lang)
        if confirmation:
            self.click_text("[data-options] .grid button", label("actions.uninstall"))
            self.until(lambda: self.js("return !!document.querySelector('[data-options] button.bg-error-600')"))
            self.assertEqual(self.overflowing("[data-options]"), [])
            self.click_text("[data-options] button", label("ui.cancel"))
            self.until(lambda: not self.js("return !!document.querySelector('[data-options] button.bg-error-600')"))
        self.click(self.driver.find_element(By.CSS_SELECTOR, '[aria-label="Game options"]'))
        self.until(lambda: not self.js("return !!document.querySelector('[data-options]')"))

    def assert_install_window_labels_fit(self, lang):
        self.wait_state("install")
        self.click(self.driver.find_element(By.CSS_SELECTOR, "button[data-state]"))
        self.set_location(self.games)
        self.until(lambda: self.js("return !!document.querySelector('[data-testid=storage]')"
                                   " && !document.querySelector('[data-testid=validation]')"))
        self.assertEqual(self.overflowing("[role=dialog]"), [])
        self.shot("page-labels-%s-install.png" % lang)
        self.click_text("[role=dialog] footer button", self.labels(lang)("ui.cancel"))
        self.until(lambda: not self.js("return !!document.querySelector('[role=dialog]')"))

    def set_location(self, path):
        """Types a folder into the install window's location field."""
        field = self.until(lambda: self.driver.find_element(By.CSS_SELECTOR, "[role=dialog] input"))
        self.js("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', {bubbles: true}))",
                field, path)

    def choose_language(self, name, lang):
        self.driver.find_element(By.CSS_SELECTOR, "button[aria-expanded]").click()
        self.click_text("[role=listbox] button", name)
        self.until(lambda: self.js("return document.documentElement.lang") == lang)

    def invoke(self, command):
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSARY__.invoke(arguments[0]).then(v => done(['ok', v]), e => done(['err', e]));", command)


class PageTest(WindowTest):
    def test_1_page_starts_with_news_schedule_and_options(self):
        self.until(lambda: self.state() is not None, 30)
        self.until(lambda: "Patch 1.0 & the Storm" in self.js("return document.body.textContent"))
        self.assertEqual(self.js("return document.querySelector('[data-state=countdown], [data-state=running],"
                                 " [data-state=finish], [data-state=waiting]')?.dataset.state"), "countdown")
        self.until(lambda: self.js("return document.querySelector('[data-readiness]')?.dataset.readiness") == "install")
        self.wait_state("install")  # the screenshot shows the main button ready, not still loading
        self.assertIn("Launcher v" + os.environ["TESSARY_E2E_VERSION"],
                      self.js("return [...document.querySelectorAll('span')].map(s => s.textContent.trim())"))
        self.shot("page-main-en.png")
        self.open_options()
        self.shot("page-popover.png")
        tiles = self.js("return [...document.querySelectorAll('[data-options] .grid button')]"
                        ".map(b => [b.textContent.trim().split(/\\s+/)[0], b.getAttribute('aria-disabled')])")
        self.assertEqual(tiles, [["Repair", "true"], ["Folder", "true"], ["Uninstall", "true"],
                                 ["Launcher", "false"], ["Game", "false"], ["Reset", "false"]])
        self.assertIn("Release", self.js("return document.querySelector('[data-options]').innerText"))
        self.driver.find_element(By.CSS_SELECTOR, '[aria-label="Game options"]').click()
        self.until(lambda: not self.js("return !!document.querySelector('[data-options]')"))
        self.assert_button_labels_fit("en")
        self.assert_install_window_labels_fit("en")

    def test_2_install(self):
        # The launcher routes the page's commands (not only the shell's own).
        self.assertEqual(self.invoke("get_current_variant")[0], "ok")
        self.wait_state("install")

        # The install window checks the folder and shows the disk figures.
        self.driver.find_element(By.CSS_SELECTOR, "button[data-state]").click()
        self.set_location("/usr")
        self.until(lambda: "System folders are not allowed" in self.js("return document.body.textContent"))
        self.set_location(self.games)
        self.until(lambda: self.js("return !!document.querySelector('[data-testid=storage]')"
                                   " && !document.querySelector('[data-testid=validation]')"))
        self.assertIn("GB", self.driver.find_element(By.CSS_SELECTOR, "[data-testid=storage]").text)
        self.shot("page-install-window.png")
        # Every state the main button and the status panel pass through from here on.
        self.js("window.__seen = new Set();"
                "const note = () => { const b = document.querySelector('button[data-state]');"
                " const v = document.querySelector('[data-view]');"
                " if (b) __seen.add('button ' + b.dataset.state); if (v) __seen.add('panel ' + v.dataset.view); };"
                "new MutationObserver(note).observe(document.body, {subtree: true, childList: true, attributes: true,"
                " attributeFilter: ['data-state', 'data-view']});")
        self.click_text("[role=dialog] footer button", "Install")

        # Progress with its speed, then Play.
        self.until(lambda: self.js("const v = document.querySelector('[data-view=downloading]');"
                                   "return !!v && v.textContent.includes('Mbit/s')"
                                   " && parseInt(v.querySelector('span.w-12').textContent) >= 20"))
        self.shot("page-progress.png")
        self.wait_state("play", 120)
        self.shot("page-installed.png")
        with open(os.path.join(self.root, "Morrowgale.exe")) as f:
            self.assertEqual(f.read(), "MZ morrowgale sample build 1.0.0\n")
        self.until(lambda: "Ready to play" in self.js("return document.body.textContent"))
        # The install sequence refreshes once more after a second; nothing offers an update to 1.0.0 itself.
        time.sleep(2)
        seen = self.js("return [...window.__seen]")
        self.assertIn("button downloading", seen)
        self.assertNotIn("button update", seen)
        self.assertNotIn("panel update", seen)
        self.wait_state("play", 1)

    def test_3_play_that_fails_gives_the_button_back_and_says_why(self):
        # Nothing here handles "Morrowgale.exe" (no Windows compatibility layer is installed), so the start fails.
        self.wait_state("play")
        self.click(self.driver.find_element(By.CSS_SELECTOR, "button[data-state=play]"))
        self.until(lambda: "The game could not be started: " in self.js("return document.body.innerText"), 20)
        self.wait_state("play", 5)
        self.assertEqual(self.js("return document.querySelector('[data-view]').dataset.view"), "launchFailed")
        self.shot("page-play-failed.png")

    def test_4_update_to_the_published_version(self):
        self.wait_state("play")
        self.assertTrue(self.host.publish())
        # The page learns of it at its next refresh: a reload runs the start-up refresh again.
        self.js("location.reload()")
        self.until(lambda: self.state() == "update", 30)
        self.until(lambda: "v1.0.0 → v2.0.0" in self.js("return document.body.innerText"))
        self.shot("page-update-available.png")
        self.click(self.driver.find_element(By.CSS_SELECTOR, "button[data-state=update]"))
        self.until(lambda: self.js("return document.querySelector('[data-view]').dataset.view") == "patching", 60)
        self.shot("page-patching.png")
        self.wait_state("play", 120)
        self.until(lambda: "Game Version: v2.0.0" in self.js("return document.body.innerText"))
        files = os.path.join(self.root, "Morrowgale_Data")
        with open(os.path.join(self.root, "Morrowgale.exe")) as f:
            self.assertEqual(f.read(), "MZ morrowgale sample build 2.0.0\n")
        self.assertTrue(os.path.exists(os.path.join(files, "level1")))
        self.assertFalse(os.path.exists(os.path.join(files, "sharedassets0.assets")))

    def test_5_repair_and_uninstall(self):
        # With the variant installed, the popover's labels fit in both languages, its confirmation's too.
        self.assert_popover_labels_fit("en", confirmation=True)
        self.choose_language("Deutsch", "de")
        self.assert_popover_labels_fit("de", confirmation=True)
        self.choose_language("English", "en")

        # Damage a file; repair from the options popover mends it.
        damaged = os.path.join(self.root, "Morrowgale_Data", "globalgamemanagers")
        with open(damaged, "w") as f:
            f.write("damaged")
        self.open_options()
        self.click_text("[data-options] button", "Repair")
        self.until(lambda: open(damaged).read() == "h" * 4096, 120)
        self.wait_state("play", 60)

        # Uninstall with confirmation.
        self.open_options()
        self.click_text("[data-options] button", "Uninstall")
        self.until(lambda: "Confirm Uninstall" in self.js("return document.body.textContent"))
        self.click_text("[data-options] button.bg-error-600", "Uninstall")
        self.wait_state("install", 60)
        self.assertFalse(os.path.exists(self.root))

    def test_6_german_kept_over_a_restart_of_the_page(self):
        self.until(lambda: self.state() is not None, 30)
        self.choose_language("Deutsch", "de")
        self.until(lambda: "Nächster Test" in self.js("return document.body.textContent"))
        self.js("location.reload()")
        self.until(lambda: self.js("return document.documentElement.lang") == "de"
                   and "Artikel öffnen" in self.js("return document.body.textContent")
                   and "Unterstütze Uns" in self.js("return document.body.textContent"))
        self.assertEqual(self.js("return localStorage.getItem('selectedLanguage')"),
                         '{"code":"de","name":"Deutsch","shortName":"DE"}')
        self.wait_state("install")  # as the English shot: the main button ready, not still loading
        self.shot("page-main-de.png")
        self.assert_button_labels_fit("de")
        self.assert_popover_labels_fit("de")
        self.assert_install_window_labels_fit("de")


    def test_7_browse_opens_the_chooser_at_the_location_as_a_dialog_of_the_window(self):
        browse = os.path.join(self.home, "browse")
        os.makedirs(browse)
        self.wait_state("install")
        self.click(self.driver.find_element(By.CSS_SELECTOR, "button[data-state]"))
        # A folder that does not exist yet: the chooser opens at its nearest existing parent.
        self.set_location(os.path.join(browse, "not", "yet"))
        self.click_text("[role=dialog] button", self.labels("de")("ui.browse"))
        chooser = self.until(lambda: x11.window_named("Select Install Location"), 20)
        x, y, w, h = chooser["geometry"]
        try:
            self.assertTrue(0 <= x and 0 <= y and x + w <= 1280 and y + h <= 720, chooser)
            self.assertEqual(x11.transient_for(chooser["id"]), x11.window_named("Tessary Launcher")["id"])
            x11.screenshot(os.path.join(OUT, "page-folder-chooser.png"))
        except AssertionError:
            x11.press(["Escape"], at=(max(0, x) + w // 2, max(0, y) + h // 2))  # the next tests need the window
            raise
        # Choosing the folder it shows (nothing selected in it) answers that folder.
        x11.press(["Alt_L", "o"], at=(x + w // 2, y + h // 2))
        self.until(lambda: self.js("return document.querySelector('[role=dialog] input').value") == browse, 20)
        self.click_text("[role=dialog] footer button", self.labels("de")("ui.cancel"))

    def motion(self):
        return self.js("return document.documentElement.dataset.motion")

    def decor_times(self):
        return self.js("return document.getAnimations().filter(a => a.effect.target.classList.contains('decor'))"
                       ".map(a => a.currentTime)")

    def seconds(self):
        return self.js("return [...document.querySelectorAll('[data-state=countdown] .tabular-nums')].at(-1).textContent")

    def spot_after_pointer_at(self, x, y):
        return self.js("const bg = document.querySelector('.background');"
                       "bg.dispatchEvent(new MouseEvent('mousemove', {clientX: arguments[0], clientY: arguments[1], bubbles: true}));"
                       "return new Promise(r => requestAnimationFrame(() => r(document.querySelector('.spot').style.left)))",
                       x, y)

    def window_focused(self):
        return self.driver.execute_async_script(
            "const done = arguments[0]; window.__TESSARY__.window.isFocused().then(done, e => done(String(e)))")

    def take_focus(self):
        """Another window, holding the X input focus."""
        other = subprocess.Popen([FOCUS_WINDOW], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: other.poll() is None and (other.kill(), other.wait()))
        self.assertEqual(other.stdout.readline().strip(), "focused")
        return other

    def hand_focus_back(self, other):
        """The other window hands the focus to the window under the pointer, which it moves to the screen's
        centre (the launcher's window), and ends."""
        other.stdin.write("back\n")
        other.stdin.flush()
        other.wait(30)

    def assert_held(self):
        """The decorative animations stand still and the light spot stays, while the countdown goes on."""
        self.until(lambda: self.motion() == "paused")
        held, spot, second = self.decor_times(), self.spot_after_pointer_at(300, 200), self.seconds()
        self.until(lambda: self.seconds() != second)
        self.assertEqual(self.decor_times(), held)
        self.assertEqual(self.spot_after_pointer_at(320, 220), spot)

    def assert_moving(self):
        self.until(lambda: self.motion() == "running")
        moving = self.decor_times()
        self.until(lambda: self.decor_times() != moving)
        self.assertEqual(self.spot_after_pointer_at(310, 210), "310px")

    def test_8_decorations_move_only_while_seen_and_the_game_is_not_running(self):
        self.until(lambda: self.state() is not None and self.js("return !!document.querySelector('[data-state=countdown]')"))
        self.hand_focus_back(self.take_focus())  # whatever held the focus before, the launcher's window has it
        self.assertGreaterEqual(len(self.decor_times()), 5)  # glow, particles, title shimmer
        self.assert_moving()
        self.assertIs(self.window_focused(), True)

        # Another window takes the input focus, then hands it back.
        other = self.take_focus()
        try:
            self.assert_held()
            self.assertIs(self.window_focused(), False)
        finally:
            self.hand_focus_back(other)
        self.assert_moving()
        self.assertIs(self.window_focused(), True)

        # The game runs (the page's process poll finds it), then ends.
        game = subprocess.Popen(["Morrowgale.exe", "600"], executable="/bin/sleep")
        try:
            self.assert_held()
        finally:
            game.kill()
            game.wait()
        self.assert_moving()


class HostsDownTest(WindowTest):
    host_down = True

    def log_count(self, text):
        log = os.path.join(self.home, "state", "TessaryLauncher", "logs", "Tessary Launcher.log")
        with open(log, errors="replace") as f:
            return f.read().count(text)

    def master_requests(self):
        return self.log_count("Requesting resource at address: " + self.host.content_base_url + sample_host.MASTER)

    def click_retry(self):
        buttons = self.driver.find_elements(By.CSS_SELECTOR, "button[data-state=retry]")
        if buttons:
            self.click(buttons[0])
        return bool(buttons)

    def test_hosts_down_at_start_say_so_offer_retry_and_recover_by_themselves(self):
        self.until(lambda: self.state() == "retry", 30)
        self.until(lambda: self.js("return document.querySelector('[data-view]').dataset.view") == "unreachable", 5)
        self.until(lambda: self.js("return document.querySelector('[data-state=error]')?.textContent ?? ''")
                   .startswith("Error"), 30)
        text = self.js("return document.body.innerText")
        self.assertIn("Cannot reach the content server", text)
        self.assertIn("An error occured while loading the news", text)
        self.wait_state("retry", 35)  # not in the middle of a retry of its own
        self.shot("page-hosts-down.png")

        # Retry runs the refresh again at once (the retry every 30 s may come on top of it). The button
        # is away while a retry of its own runs, and a click that lands as the page's variant state is
        # read again (half a second after each refresh) is turned away: such a click is made again.
        blocked = "[PlayButton] Action blocked - operation in progress"
        for _ in range(3):
            before, turned_away = self.master_requests(), self.log_count(blocked)
            self.until(self.click_retry, 35)
            self.until(lambda: self.master_requests() > before or self.log_count(blocked) > turned_away, 10)
            if self.master_requests() > before:
                break
        self.assertGreater(self.master_requests(), before)
        self.wait_state("retry", 10)

        # The hosts come back: the refresh, the news and the schedule recover without a click.
        self.host.up()
        self.until(lambda: self.state() == "install"
                   and self.js("return document.querySelector('[data-view]').dataset.view") == "install"
                   and "Patch 1.0 & the Storm" in self.js("return document.body.textContent")
                   and self.js("return !!document.querySelector('[data-state=countdown]')"), 45)
        self.shot("page-hosts-back.png")


if __name__ == "__main__":
    unittest.main()
