"""The web page in a real browser: headless Chromium driven by Selenium
clicks through the page served by the real loomsim (template, preview with
region labels, a pattern for a region, Zoom, render) and checks that the
picture shown has the same bytes as the same request over the socket, that
the busy state shows while the render runs, and that a failure shows the
server's reason.

Exit status 77 (skipped) when Chromium, its driver or Selenium is missing,
or when the server cannot hand pictures back yet."""

import base64
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server, read  # noqa: E402

SKIP = 77


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    skip("python3-selenium is not installed (scripts/setup.sh installs it)")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not CHROMIUM or not DRIVER:
    skip("chromium and chromium-driver are not installed (scripts/setup.sh installs them)")


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--user-data-dir=" + profile, "--window-size=1400,1000"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    server = Server()
    driver = None
    try:
        server.add_cushion()
        server.start()
        driver = browser(server.path("profile"))
        wait = WebDriverWait(driver, 60)
        # The page's policy keeps scripts from reading blob: URLs; the test
        # reads the picture shown that way, so it lifts the policy for itself.
        driver.execute_cdp_cmd("Page.setBypassCSP", {"enabled": True})
        driver.get("http://127.0.0.1:%d/" % server.port)

        # A template whose preview cannot be made shows the server's reason.
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#template option[value='broken.dzt']")) == 1)
        template = Select(driver.find_element(By.ID, "template"))
        template.select_by_value("broken.dzt")
        wait.until(lambda d: d.find_element(By.ID, "error").is_displayed())
        status, _, body = server.request("GET", "/templates/broken.dzt/preview.png")
        reason = json.loads(body)["error"]
        check(driver.find_element(By.ID, "error").text == reason,
              "the page shows the server's reason: %r, not %r" % (reason, driver.find_element(By.ID, "error").text))

        # The cushion: its preview and its two regions.
        template.select_by_value("cushion.dzt")
        wait.until(lambda d: d.execute_script(
            "const i = document.getElementById('preview'); return i.complete && i.naturalWidth > 0;"))
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#regions tbody tr")) == 2)
        labels = [row.find_element(By.TAG_NAME, "td").text for row in driver.find_elements(By.CSS_SELECTOR, "#regions tbody tr")]
        check(labels == ["0.0", "1.0"], "region labels: %r" % labels)
        check(not driver.find_element(By.ID, "error").is_displayed(), "the earlier error is cleared")
        natural = driver.execute_script("const i = document.getElementById('preview'); return [i.naturalWidth, i.naturalHeight];")
        check(natural == [1600, 1200], "preview size %r" % natural)

        Select(driver.find_element(By.ID, "pattern-1-0")).select_by_value("woven_check.png")
        driver.find_element(By.CSS_SELECTOR, "input[name=mode][value='1']").click()
        line = driver.find_element(By.ID, "request-line").text
        check(line == "OUTPUT 1 cushion.dzt woven_check.png;0;1;0", "request line %r" % line)

        # Watch for the busy state: the status spins and the button is off
        # while the render runs.
        driver.execute_script("""
            window.sawBusy = false;
            const status = document.getElementById('status'), button = document.getElementById('render');
            new MutationObserver(() => {
              if (status.classList.contains('busy') && button.disabled) window.sawBusy = true;
            }).observe(status, {attributes: true, childList: true, characterData: true, subtree: true});""")
        driver.find_element(By.ID, "render").click()
        wait.until(lambda d: d.find_element(By.ID, "result").is_displayed() or d.find_element(By.ID, "error").is_displayed())
        check(driver.execute_script("return window.sawBusy;"), "the busy state showed")
        check(not driver.find_element(By.ID, "render").get_attribute("disabled"), "the button is back")

        error = driver.find_element(By.ID, "error")
        if error.is_displayed():
            raise AssertionError("the render failed: " + error.text)

        wait.until(lambda d: d.execute_script(
            "const i = document.getElementById('result'); return i.complete && i.naturalWidth > 0;"))
        fetched = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(document.getElementById('result').src).then(r => r.arrayBuffer()).then(b => {
              let s = ''; const v = new Uint8Array(b);
              for (let i = 0; i < v.length; i += 8192) s += String.fromCharCode.apply(null, v.subarray(i, i + 8192));
              done(btoa(s));
            }).catch(e => done('error: ' + e));""")
        check(not fetched.startswith("error: "), "reading the picture shown: " + fetched)
        shown = base64.b64decode(fetched)
        natural = driver.execute_script("const i = document.getElementById('result'); return [i.naturalWidth, i.naturalHeight];")
        check(natural == [200, 150], "the Zoom size: %r" % natural)

        words = line.split(" ")
        words[0] = "81"
        code, status_line = server.send(words)
        check(code == 0, status_line)
        socket_bytes = read(server.path("zoom/81.jpg"))
        check(shown == socket_bytes, "the picture shown (%d bytes) is the socket's file (%d bytes)"
              % (len(shown), len(socket_bytes)))
        print("the page's picture matches the socket channel's file (%d bytes)" % len(shown))
    except Exception:
        if driver:
            shot = os.path.join(os.environ.get("TMPDIR", "/tmp"), "loomsim-page-failure.png")
            driver.save_screenshot(shot)
            print("screenshot: " + shot)
        print(server.log_text()[-4000:])
        raise
    finally:
        if driver:
            driver.quit()
        server.stop()


if __name__ == "__main__":
    main()
