"""The pool's pages as players and organisers use them, in a real browser
(Debian's Chromium, driven through chromedriver by Selenium), against a real
CTFd from the kit with the plugin, on SQLite:

- the player's way: log in, open the challenge, the download button and its
  note; the file the click saves is the team's own variant; another team's
  flag typed into the challenge window is Incorrect, its own Correct;
- the admin's way: the pools' page and its figures, a pool's page with its
  chart, its search, its pages, its links to CTFd's pages for a team and
  for its wrong submissions, the CSV export;
- a pool challenge made and edited with CTFd's own admin screens.

The variants are made up (a download is compared byte for byte); their
programs are the plugin test's business. Skipped in one line without a kit.
With --screenshots DIR it saves the pictures that docs/pool.md shows.

    python3 -m pytest tests/ctfd_browser_test.py [--kit ../shared/ctfd] [--screenshots docs]
"""

import base64
import csv
import os
import time

import pytest

from ctfd.puzzle_pool import names
from scripts.modules import need
from tests.ctfd_kit import (Admin, Kit, Player, download_path, load_path, made_up_variant,
                            pool_page, status_path)
from tests.ctfd_pool import started

need("selenium")  # before selenium's imports: a missing module said in one line
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait
WAIT_S = 30
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
POOL = "Your own puzzle"
FILE_NAME = "puzzle.zip"
# Teams handed a variant behind the server's back, so that the admin's lists
# have more than a page.
MORE_TEAMS = 60


def variant(number: int) -> dict:
    return made_up_variant(number, f"flag{{browser{number}}}", 100 + number, file=FILE_NAME)


def program(number: int) -> bytes:
    return base64.b64decode(variant(number)["zip"])


def browser(downloads: str):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,1000"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def until(driver, condition, what: str):
    return WebDriverWait(driver, WAIT_S, poll_frequency=0.2).until(
        lambda d: condition(d), message=f"waited for {what}")


def click(driver, by: str, selector: str) -> None:
    """Clicks an element once it can take a click (shown and enabled): one
    that is there but still hidden, as a page under load draws it, refuses
    the click."""
    until(driver, expected_conditions.element_to_be_clickable((by, selector)),
          f"{selector} to take a click").click()


def log_in(driver, url: str, name: str, password: str) -> None:
    driver.delete_all_cookies()
    driver.get(url + "/login")
    driver.find_element(By.NAME, "name").send_keys(name)
    driver.find_element(By.NAME, "password").send_keys(password + Keys.ENTER)
    until(driver, lambda d: "/login" not in d.current_url, f"{name} to be logged in")


def saved(folder: str, name: str) -> bytes:
    """A file the browser has finished saving."""
    path = os.path.join(folder, name)
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
            with open(path, "rb") as f:
                return f.read()
        time.sleep(0.2)
    raise AssertionError(f"the browser saved no {name} in {WAIT_S} s")


def shot(driver, screenshots: str, name: str) -> None:
    if screenshots:
        driver.save_screenshot(os.path.join(screenshots, name))


class Event:
    """The CTF the cases share: a pool of made-up variants, the teams alpha
    (alice) and beta (bob, who has downloaded its variant), and MORE_TEAMS
    teams holding one each."""

    def __init__(self, kit: Kit):
        self.kit, self.admin = kit, Admin(kit)
        self.pool = self.admin.api("POST", "/api/v1/challenges", json={
            "name": POOL, "category": "pool", "value": 100, "state": "visible",
            "type": names.TYPE, "description": "Download your variant and find its flag."})["id"]
        self.admin.api("POST", load_path(self.pool), json={
            "variants": [variant(n) for n in range(1, MORE_TEAMS + 10)]})
        self.team = {name: self.admin.team_with_members(name, [member])["id"]
                     for name, member in (("alpha", "alice"), ("beta", "bob"))}
        bob = Player(kit.url, "bob")
        self.beta = variant_number(bob.download(self.pool).content)
        team_of = {}
        for number in range(1, MORE_TEAMS + 10):
            if number != self.beta and len(team_of) < MORE_TEAMS:
                team_of[number] = self.admin.api("POST", "/api/v1/teams", json={
                    "name": f"team-{len(team_of) + 1:02}", "password": "pw"})["id"]
        kit.hand_out(self.pool, team_of)
        self.played = False

    def alpha_played(self) -> None:
        """What the player's way leaves, where it has not run: alpha holds
        its variant and has typed beta's flag once."""
        if not self.played:
            alice = Player(self.kit.url, "alice")
            alice.download(self.pool)
            alice.submit(self.pool, variant(self.beta)["flag"])
            self.played = True

    def held_by(self, team: str) -> int:
        rows = self.admin.api("GET", status_path(self.pool) + f"?q={team}")["assignments"]
        return next(row["variant"] for row in rows if row["account"]["name"] == team)


def variant_number(content: bytes) -> int:
    return next(n for n in range(1, MORE_TEAMS + 10) if program(n) == content)


def player_way(driver, event: Event, downloads: str, screenshots: str) -> list:
    url = event.kit.url
    log_in(driver, url, "alice", "pw")
    driver.get(url + "/challenges")
    until(driver, lambda d: d.find_elements(
        By.CSS_SELECTOR, f"button.challenge-button[value='{event.pool}']"), "the challenge")
    click(driver, By.CSS_SELECTOR, f"button.challenge-button[value='{event.pool}']")
    link = until(driver, lambda d: d.find_element(
        By.CSS_SELECTOR, f"a[href='{download_path(event.pool)}']"),
        "the download button")
    failures = []
    until(driver, lambda d: link.is_displayed(), "the challenge window")
    note = driver.find_element(By.CSS_SELECTOR, ".puzzle-pool-note").text
    if "Download your own puzzle" not in link.text or "own flag" not in note:
        failures.append(f"the button reads {link.text!r}, the note {note!r}")
    link.click()
    content = saved(downloads, FILE_NAME)
    own = event.held_by("alpha")
    if content != program(own):
        failures.append(f"the saved file is not alpha's variant {own}")
    verdicts = []
    for flag in (variant(event.beta)["flag"], variant(own)["flag"]):
        box = driver.find_element(By.ID, "challenge-input")
        box.clear()
        box.send_keys(flag)
        click(driver, By.ID, "challenge-submit")
        alert = until(driver, lambda d: [a for a in d.find_elements(
            By.CSS_SELECTOR, ".notification-row .alert") if a.text.strip()
            and a.text.strip() not in verdicts[-1:]], "the verdict")
        verdicts.append(alert[0].text.strip().splitlines()[0])
        if flag == variant(event.beta)["flag"]:
            event.played = True
            shot(driver, screenshots, "player.png")
    if verdicts != ["Incorrect", "Correct"]:
        failures.append(f"beta's flag, then alpha's own: {verdicts}")
    return failures


def admin_way(driver, event: Event, downloads: str, screenshots: str) -> list:
    """After the player's way, which left one shared flag (alpha typed
    beta's)."""
    kit, url = event.kit, event.kit.url
    event.alpha_played()
    log_in(driver, url, kit.read("admin_user"), kit.read("admin_password"))
    driver.get(url + names.ADMIN)
    failures = []
    figures = driver.find_element(By.CSS_SELECTOR, ".puzzle-pool-counts").text
    if f"{MORE_TEAMS + 9} variants, {MORE_TEAMS + 2} handed out" not in figures:
        failures.append(f"the figures read {figures!r}")
    click(driver, By.CSS_SELECTOR, "a[href$='/shared.csv']")
    rows = list(csv.DictReader(saved(downloads, "shared_flags.csv").decode().splitlines()))
    if [(row["submitted_by_name"], row["owner_name"]) for row in rows] != [("alpha", "beta")]:
        failures.append(f"the CSV holds {rows}")
    click(driver, By.CSS_SELECTOR, "a.puzzle-pool-link")
    until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "tr.puzzle-pool-assigned"),
          "the pool's page")
    chart = until(driver, lambda d: d.find_elements(
        By.CSS_SELECTOR, "#puzzle-pool-chart[data-drawn=true] canvas"), "the chart")
    if not chart[0].size["height"]:
        failures.append("the chart has no height")
    shot(driver, screenshots, "admin-pool.png")

    def rows_shown():
        return len(driver.find_elements(By.CSS_SELECTOR, "tr.puzzle-pool-assigned"))
    # (what the admin does, the rows it sees then, the rows it should see)
    steps = [("first page", rows_shown(), 50)]
    click(driver, By.CSS_SELECTOR, ".puzzle-pool-pager a[rel=next]")
    steps.append(("next page", rows_shown(), MORE_TEAMS + 2 - 50))
    box = driver.find_element(By.NAME, "q")
    box.clear()
    box.send_keys("ALPHA" + Keys.ENTER)
    until(driver, lambda d: "q=ALPHA" in d.current_url, "the search")
    steps.append(("search in capitals", rows_shown(), 1))
    failures += [f"{step}: {shown} rows, expected {expected}"
                 for step, shown, expected in steps if shown != expected]
    click(driver, By.CSS_SELECTOR, "tr.puzzle-pool-assigned td:nth-child(2) a")
    until(driver, lambda d: "/admin/teams/" in d.current_url, "alpha's page")
    if not driver.current_url.endswith(f"/admin/teams/{event.team['alpha']}"):
        failures.append(f"alpha's link led to {driver.current_url}")
    driver.back()
    driver.find_element(By.CSS_SELECTOR, "tr.puzzle-pool-shared a.puzzle-pool-submissions") \
        .click()
    until(driver, lambda d: "/admin/submissions" in d.current_url, "CTFd's submissions")
    if POOL not in driver.page_source or "alice" not in driver.page_source:
        failures.append("the submissions link does not show alpha's wrong submission")
    return failures


def admin_screens(driver, event: Event, screenshots: str) -> list:
    """A pool challenge made with CTFd's own admin screens is a pool, and
    asks for no flag or file; its edit screen says where its variants come
    from and leads to the pool's page."""
    kit = event.kit
    log_in(driver, kit.url, kit.read("admin_user"), kit.read("admin_password"))
    driver.get(kit.url + "/admin/challenges/new")
    click(driver, By.XPATH, f"//input[@name='type'][@value='{names.TYPE}']/..")
    about = until(driver, lambda d: d.find_elements(
        By.CSS_SELECTOR, "#create-chal-entry-div .puzzle-pool-about"), "the pool's create form")
    failures = [] if "load_pool" in about[0].text else [f"the form says {about[0].text!r}"]
    form = driver.find_element(By.CSS_SELECTOR, "#create-chal-entry-div form")
    for name, value in (("name", "made in the browser"), ("category", "pool"),
                        ("value", "50")):
        form.find_element(By.NAME, name).send_keys(value)
    shot(driver, screenshots, "admin-create.png")
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    options = until(driver, lambda d: [o for o in d.find_elements(
        By.ID, "challenge-create-options") if o.is_displayed()], "the options")[0]
    if options.find_element(By.NAME, "flag").is_displayed() or \
            options.find_element(By.NAME, "file").is_displayed():
        failures.append("the options ask for a static flag or a file")
    options.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    until(driver, lambda d: d.current_url.rstrip("/").split("/")[-1].isdigit(),
          "the new challenge's page")
    made = int(driver.current_url.rstrip("/").split("/")[-1])
    kind = event.admin.api("GET", f"/api/v1/challenges/{made}")["type"]
    if kind != names.TYPE:
        failures.append(f"the challenge made is of type {kind}")
    about = driver.find_elements(By.CSS_SELECTOR, ".puzzle-pool-about a")
    if not about or not about[0].get_attribute("href").endswith(pool_page(made)):
        failures.append("the edit screen does not lead to the pool's page")
    return failures


@pytest.fixture(scope="module")
def pages(request, kit_folder, plugin_folder, tmp_path_factory):
    """The browser, the CTF the cases share on SQLite, the folder where the
    browser saves files, and where screenshots go (or nothing)."""
    for program_path in (CHROMIUM, CHROMEDRIVER):
        assert os.access(program_path, os.X_OK), \
            f"{program_path}: missing; install Debian's chromium and chromium-driver"
    work = str(tmp_path_factory.mktemp("browser"))
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    screenshots = request.config.getoption("screenshots") or ""
    if screenshots:
        os.makedirs(screenshots, exist_ok=True)
    with started(Kit(kit_folder, os.path.join(work, "data"), "sqlite", 2,
                     [plugin_folder])) as kit:
        event = Event(kit)
        driver = browser(downloads)
        try:
            yield driver, event, downloads, screenshots
        finally:
            driver.quit()


def test_player_downloads_and_solves_in_the_browser(pages):
    driver, event, downloads, screenshots = pages
    assert player_way(driver, event, downloads, screenshots) == []


def test_admin_pages_search_links_and_export(pages):
    driver, event, downloads, screenshots = pages
    assert admin_way(driver, event, downloads, screenshots) == []


def test_pool_made_and_edited_on_ctfds_screens(pages):
    driver, event, _, screenshots = pages
    assert admin_screens(driver, event, screenshots) == []
