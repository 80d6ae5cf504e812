"""A real CTFd from the kit (../shared/ctfd), and its admin and players as
they use it over HTTP: the admin with an API token, a player with a session
and the page's CSRF nonce. Shared by the plugin's test and its benchmark.

Every server is started on 127.0.0.1 with its data in a given folder and
must be stopped with stop()."""

import base64
import contextlib
import glob
import hashlib
import itertools
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.parse

from ctfd.puzzle_pool import names
from scripts.modules import need

requests = need("requests")

TIMEOUT_S = 120
# Each worker's pool of database connections keeps SQLAlchemy's default,
# which CTFd leaves as it is.
POOL_SIZE = 5
NONCE = re.compile(r"""csrfNonce['"]\s*:\s*"([^"]+)\"""")
FORM_NONCE = re.compile(r'name="nonce"[^>]*value="([^"]+)"')
# CTFd allows 10 logins in 5 s from one address: players log in from
# addresses of their own in 127.0.0.0/8.
LOGINS_PER_ADDRESS = 8
HAND_OUT_CHUNK = 500


def answers(host: str, port: int) -> bool:
    """Whether a server takes connections on the port."""
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def have_kit(kit: str) -> bool:
    return os.access(os.path.join(kit, "serve"), os.X_OK)


def made_up_variant(number: int, flag: str, size: int = 64, **fields) -> dict:
    """A variant as a load takes it, with a made-up program of its own: the
    bytes of its flag over and over."""
    data = (flag.encode("ascii") * (size // len(flag) + 1))[:size]
    return dict({"id": number, "flag": flag, "file": f"v{number}.zip",
                 "sha256": hashlib.sha256(data).hexdigest(),
                 "zip": base64.b64encode(data).decode()}, **fields)


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The kit beside the checkout, and the plugin in it: what the tests and the
# benchmarks use unless told otherwise.
DEFAULT_KIT = os.path.join(ROOT, "..", "shared", "ctfd")
DEFAULT_PLUGIN = os.path.join(ROOT, "ctfd", "puzzle_pool")


def kit_options(parser) -> None:
    """The options every CTFd benchmark takes: the kit, the database, the
    plugin's folder."""
    parser.add_argument("--kit", default=DEFAULT_KIT)
    parser.add_argument("--database", choices=("mariadb", "postgres", "sqlite"),
                        default="mariadb")
    parser.add_argument("--plugin", default=DEFAULT_PLUGIN,
                        help="the plugin's folder (another version, to compare)")


class Kit:
    """A CTFd server on a data folder, its files in the upload folder or the
    kit's S3 store; with join, a second app server on the database, Redis,
    file storage and secret key of the server whose data folder that is
    (stop it first); env holds CTFd settings of its own."""

    def __init__(self, kit: str, data: str, database: str = "sqlite", workers: int = 3,
                 plugins=(), join: str = "", env=None, storage: str = "filesystem",
                 ctfd: str = ""):
        # Absolute: ctfcli runs from a folder of its own.
        self.kit, self.data, self.database = os.path.abspath(kit), data, database
        self.workers, self.plugins, self.join = workers, list(plugins), join
        self.env, self.storage = dict(env or {}), storage
        # The CTFd release (3.6, 3.7, 3.8); none: the kit's default, or the
        # one the data folder (or the server joined) ran.
        self.ctfd = ctfd
        self.url = ""
        self.tmp = ""

    def environment(self) -> dict:
        """The environment of the servers it starts: a temporary folder of
        their own. MariaDB deletes every "#sql" file of its temporary folder
        when it starts, those of another server's bootstrap too, which then
        fails ("Could not remove temporary table"); kits started at the same
        moment on one /tmp met that. (Short: the kit's MariaDB socket may go
        there.)"""
        if not self.tmp:
            self.tmp = tempfile.mkdtemp(prefix="ctfd-tmp-")
        return dict(os.environ, TMPDIR=self.tmp)

    def start(self) -> None:
        command = [os.path.join(self.kit, "serve"), "--data", self.data, "--workers",
                   str(self.workers), "--database", self.database, "--storage", self.storage]
        if self.join:
            command += ["--join", self.join]
        elif self.ctfd:
            command += ["--ctfd", self.ctfd]
        for plugin in self.plugins:
            command += ["--plugin", plugin]
        for name, value in self.env.items():
            command += ["--env", f"{name}={value}"]
        try:
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT_S,
                           env=self.environment())
        except BaseException:
            self.stop()
            raise
        self.url = self.read("url")

    def stop(self) -> None:
        subprocess.run([os.path.join(self.kit, "serve"), "--stop", "--data", self.data],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT_S,
                       check=False)
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = ""

    def read(self, name: str) -> str:
        with open(os.path.join(self.data, name), encoding="utf-8") as f:
            return f.read().strip()

    def token(self) -> str:
        return self.read("admin_token")

    def pid(self) -> int:
        return int(self.read("pid"))

    def sql(self, *statements: str) -> list:
        """Runs statements on the server's database, behind its back; the
        rows of the last one."""
        if self.database == "sqlite":
            with sqlite3.connect(os.path.join(self.data, "ctfd.db"), timeout=30) as db:
                rows = []
                for statement in statements:
                    rows = db.execute(statement).fetchall()
                return [tuple(str(value) for value in row) for row in rows]
        command, env = self.client()
        result = subprocess.run(command + ["-e" if self.database == "mariadb" else "-c",
                                           ";".join(statements)],
                                env=env, stderr=subprocess.PIPE, check=True,
                                stdout=subprocess.PIPE, text=True, timeout=TIMEOUT_S)
        return [tuple(line.split("\t")) for line in result.stdout.splitlines()]

    def client(self) -> tuple:
        """The database server's command-line client on its database, printing
        bare rows of tab-separated values: its command and environment."""
        url = urllib.parse.urlsplit(self.read("database_url"))
        if self.database == "postgres":
            return (["psql", "-h", url.hostname, "-p", str(url.port), "-U", url.username,
                     "-d", url.path.lstrip("/"), "-X", "-q", "-A", "-t", "-F", "\t",
                     "-v", "ON_ERROR_STOP=1"], dict(os.environ, PGPASSWORD=url.password))
        return (["mysql", "-h", url.hostname, "-P", str(url.port), "-u", url.username,
                 "--batch", "--skip-column-names", "--unbuffered", url.path.lstrip("/")],
                dict(os.environ, MYSQL_PWD=url.password))

    @contextlib.contextmanager
    def table_locked(self, table: str):
        """Locks a table against every other session, reads too, until the
        block ends, as a long maintenance statement holds it; inside the
        block, lock_waiters() counts the statements waiting for it."""
        command, env = self.client()
        lock, unlock = ((f"BEGIN; LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE;", "COMMIT;")
                        if self.database == "postgres" else
                        (f"LOCK TABLES {table} WRITE;", "UNLOCK TABLES;"))
        holder = subprocess.Popen(command, env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            holder.stdin.write(f"{lock}\nSELECT 'locked';\n")
            holder.stdin.flush()
            if holder.stdout.readline().strip() != "locked":
                raise AssertionError(f"could not lock {table}")
            yield
            holder.stdin.write(f"{unlock}\n")
            holder.stdin.close()
            holder.wait(TIMEOUT_S)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()

    def lock_waiters(self) -> int:
        """How many statements wait for a lock that another session holds."""
        return int(self.sql(
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
            if self.database == "postgres" else
            "SELECT count(*) FROM information_schema.processlist "
            "WHERE state = 'Waiting for table metadata lock'")[0][0])

    def connections_opened(self) -> int:
        """How many connections the database server has taken since it
        started (PostgreSQL counts one once its process has reported it)."""
        return int(self.sql(
            "SELECT sum(sessions) FROM pg_stat_database" if self.database == "postgres" else
            "SHOW GLOBAL STATUS LIKE 'Connections'")[0][-1])

    def ctfcli(self, *arguments: str, token: str = "") -> str:
        """Runs the kit's ctfcli on this server (with the admin's token, or
        another), from a project folder of its own; its output."""
        project = os.path.join(self.data, "ctfcli")
        os.makedirs(os.path.join(project, ".ctf"), exist_ok=True)
        with open(os.path.join(project, ".ctf", "config"), "w", encoding="utf-8") as f:
            f.write("[config]\n\n[challenges]\n")  # the server comes from the environment
        result = subprocess.run(
            [os.path.join(self.kit, "ctf"), *arguments], cwd=project, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT_S, check=False,
            env=dict(os.environ, CTFCLI_URL=self.url, CTFCLI_ACCESS_TOKEN=token or self.token(),
                     XDG_DATA_HOME=os.path.join(project, "data")))
        if result.returncode != 0 or "Failed" in result.stdout:
            raise AssertionError(f"ctf {' '.join(arguments)}: {result.stdout}")
        return result.stdout

    def hand_out(self, challenge_id: int, team_of: dict) -> None:
        """Gives teams variants behind the server's back, as many downloads
        would ({variant number: team id}), a chunk per statement."""
        numbers = sorted(team_of)
        for first in range(0, len(numbers), HAND_OUT_CHUNK):
            chunk = numbers[first:first + HAND_OUT_CHUNK]
            holder = " ".join(f"WHEN {n} THEN {team_of[n]}" for n in chunk)
            self.sql(f"UPDATE puzzle_pool_variants SET team_id = CASE number {holder} END, "
                     f"account_id = CASE number {holder} END, account_name = 'then', "
                     f"account_kind = 'team', assigned = CURRENT_TIMESTAMP "
                     f"WHERE challenge_id = {challenge_id} "
                     f"AND number IN ({', '.join(map(str, chunk))})")

    def crash(self, side: str) -> None:
        """Kills the database server or Redis at once, as a crash would
        (PostgreSQL with its backends, whose shared memory would keep a new
        one from starting)."""
        pid = self.side_pid(side)
        subprocess.run(["pkill", "-KILL", "-P", str(pid)], check=False, timeout=TIMEOUT_S)
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
                 open(f"/proc/{pid}/stat", encoding="ascii").read().split()[2] == "Z",
                 f"the {side} server to die")

    def revive(self, side: str) -> None:
        """Starts the crashed server again as serve started it, on its port
        and data, and waits until it takes connections."""
        run = os.path.join(self.data, "run")
        logs = os.path.join(self.data, "logs")
        if side == "postgres":
            cluster = self.read("run/postgres_dir")
            port = urllib.parse.urlsplit(self.read("database_url")).port
            bin_dir = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]
            subprocess.run(["runuser", "-u", "postgres", "--", f"{bin_dir}/pg_ctl", "-D",
                            cluster, "-l", f"{cluster}/server.log", "-w", "-t", "60", "-o",
                            f"-p {port} -c listen_addresses=127.0.0.1 "
                            "-c unix_socket_directories= -c max_connections=300", "start"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=TIMEOUT_S)
            return
        command, url = ((["/usr/sbin/mariadbd", f"--defaults-file={run}/my.cnf"],
                         self.read("database_url")) if side == "mariadb" else
                        (["redis-server", f"{run}/redis.conf"], self.read("redis_url")))
        with open(os.path.join(logs, f"{side}.log"), "ab") as log:
            subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             start_new_session=True, env=self.environment())
        address = urllib.parse.urlsplit(url)
        wait_for(lambda: answers(address.hostname, address.port), f"the {side} server")

    def side_pid(self, side: str) -> int:
        if side == "postgres":
            with open(os.path.join(self.read("run/postgres_dir"), "postmaster.pid"),
                      encoding="ascii") as f:
                return int(f.readline())
        return int(self.read(f"run/{side}.pid"))

    def store_folder(self) -> str:
        """Where the S3 store lives: in the data folder of the first server."""
        return os.path.join(self.join or self.data, "s3")

    def bucket(self):
        """A boto3 client of the S3 store, and its bucket's name."""
        boto3 = need("boto3")
        with open(os.path.join(self.store_folder(), "env"), encoding="utf-8") as f:
            settings = dict(line.strip().split("=", 1) for line in f if "=" in line)
        client = boto3.client("s3", endpoint_url=settings["AWS_S3_ENDPOINT_URL"],
                              aws_access_key_id=settings["AWS_ACCESS_KEY_ID"],
                              aws_secret_access_key=settings["AWS_SECRET_ACCESS_KEY"],
                              region_name=settings.get("AWS_S3_REGION", "us-east-1"))
        return client, settings["AWS_S3_BUCKET"]

    def upload_folder(self) -> str:
        return os.path.join(self.join or self.data, "uploads")

    def stored(self) -> dict:
        """Every file in CTFd's storage, by its location: its bytes' sha256.
        An S3 bucket's listing is updated after its objects (the kit's store
        lags under load, as S3 may): a listed key whose object is gone is
        not stored."""
        if self.storage == "s3":
            client, bucket = self.bucket()
            found = {}
            for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
                for item in page.get("Contents", []):
                    try:
                        body = client.get_object(Bucket=bucket, Key=item["Key"])["Body"].read()
                    except client.exceptions.NoSuchKey:
                        continue
                    found[item["Key"]] = hashlib.sha256(body).hexdigest()
            return found
        root = self.upload_folder()
        found = {}
        for folder, _, files in os.walk(root):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    found[os.path.relpath(os.path.join(folder, name), root)] = \
                        hashlib.sha256(f.read()).hexdigest()
        return found

    def put(self, location: str, content: bytes) -> None:
        """Writes a file into CTFd's storage behind CTFd's back."""
        if self.storage == "s3":
            client, bucket = self.bucket()
            client.put_object(Bucket=bucket, Key=location, Body=content)
            return
        path = os.path.join(self.upload_folder(), location)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

    def remove(self, location: str) -> None:
        """Deletes a file from CTFd's storage behind CTFd's back."""
        if self.storage == "s3":
            client, bucket = self.bucket()
            client.delete_object(Bucket=bucket, Key=location)
            return
        path = os.path.join(self.upload_folder(), location)
        os.remove(path)
        with contextlib.suppress(OSError):  # CTFd's folder of one file, unless it holds more
            os.rmdir(os.path.dirname(path))

    @contextlib.contextmanager
    def storage_down(self):
        """CTFd's file storage unreachable for the block: the S3 store
        stopped, or the upload folder replaced by a file (a lost mount)."""
        if self.storage == "s3":
            store = [os.path.join(self.kit, "lib", "kit", "s3_store"), "--data",
                     self.store_folder()]
            subprocess.run(store + ["--stop"], check=True, stdout=subprocess.DEVNULL,
                           timeout=TIMEOUT_S)
            try:
                yield
            finally:
                subprocess.run(store, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT_S)
            return
        uploads = self.upload_folder()
        aside = uploads + ".aside"
        os.rename(uploads, aside)
        try:
            with open(uploads, "w", encoding="utf-8"):
                pass
            yield
        finally:
            if os.path.isfile(uploads):
                os.remove(uploads)
            os.rename(aside, uploads)

    def quoted(self, name: str) -> str:
        """A column name that is a keyword of the server's SQL."""
        return f"`{name}`" if self.database == "mariadb" else f'"{name}"'

    def log(self) -> str:
        with open(os.path.join(self.data, "logs", "server.log"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()


def new_session() -> requests.Session:
    """A client whose every request has a connection of its own: a connection
    kept for the next request can be closed by the server's keep-alive (the
    kit's is 2 s) just as that request goes out on it, which then fails with
    a reset."""
    session = requests.Session()
    session.headers["Connection"] = "close"
    return session


class Admin:
    def __init__(self, kit: Kit, token: str = ""):
        self.url = kit.url
        self.session = new_session()
        self.session.headers.update({"Authorization": f"Token {token or kit.token()}",
                                     "Content-Type": "application/json"})

    def call(self, method: str, path: str, **kwargs) -> requests.Response:
        return self.session.request(method, self.url + path, **dict({"timeout": TIMEOUT_S},
                                                                     **kwargs))

    def api(self, method: str, path: str, **kwargs):
        response = self.call(method, path, **kwargs)
        assert response.ok and response.json()["success"], f"{path}: {response.text[:300]}"
        return response.json().get("data")

    def user(self, name: str, **fields) -> dict:
        return self.api("POST", "/api/v1/users", json=dict(
            {"name": name, "email": f"{abs(hash(name))}@example.com", "password": "pw"},
            **fields))

    def team_with_members(self, team: str, members: list) -> dict:
        made = self.api("POST", "/api/v1/teams", json={"name": team, "password": "teampw"})
        for member in members:
            user = self.user(member)
            self.api("POST", f"/api/v1/teams/{made['id']}/members", json={"user_id": user["id"]})
        return made

    def configure(self, **values) -> None:
        self.api("PATCH", "/api/v1/configs", json=values)


class SourceAddress(requests.adapters.HTTPAdapter):
    """Connects from a given local address."""

    def __init__(self, address: str):
        self.address = address
        super().__init__()

    def init_poolmanager(self, *args, **kwargs):
        kwargs["source_address"] = (self.address, 0)
        super().init_poolmanager(*args, **kwargs)


class Player:
    """A browser: a session cookie, and the nonce of the pages it was given."""
    logins = itertools.count()  # next() is atomic: players may log in from threads

    def __init__(self, url: str, name: str, password: str = "pw"):
        self.url = url
        self.session = new_session()
        number = next(Player.logins) // LOGINS_PER_ADDRESS
        address = f"127.0.{1 + number // 250}.{2 + number % 250}"
        self.session.mount("http://", SourceAddress(address))
        page = self.session.get(url + "/login", timeout=TIMEOUT_S)
        response = self.session.post(url + "/login", timeout=TIMEOUT_S, allow_redirects=False,
                                     data={"name": name, "password": password,
                                           "nonce": NONCE.search(page.text)[1]})
        assert response.status_code == 302, f"{name} could not log in ({response.status_code})"
        self.nonce = NONCE.search(self.session.get(url + "/", timeout=TIMEOUT_S).text)[1]

    def get(self, path: str, **kwargs) -> requests.Response:
        return self.session.get(self.url + path, timeout=TIMEOUT_S, allow_redirects=False,
                                **kwargs)

    def download(self, challenge_id: int) -> requests.Response:
        """The player's download of the pool, as a browser gets it."""
        return from_store(self.get(download_path(challenge_id)), self.url)

    def post(self, path: str, **kwargs) -> requests.Response:
        return self.session.post(self.url + path, timeout=TIMEOUT_S, allow_redirects=False,
                                 headers={"CSRF-Token": self.nonce}, **kwargs)

    def delete(self, path: str, **kwargs) -> requests.Response:
        return self.session.delete(self.url + path, timeout=TIMEOUT_S, allow_redirects=False,
                                   headers={"CSRF-Token": self.nonce}, **kwargs)

    def form(self, path: str, fields: dict) -> requests.Response:
        """Sends a page's form as a browser does, with the page's nonce."""
        nonce = FORM_NONCE.search(self.get(path).text)[1]
        return self.session.post(self.url + path, data=dict(fields, nonce=nonce),
                                 timeout=TIMEOUT_S, allow_redirects=False)

    def submit(self, challenge_id: int, flag: str) -> str:
        response = self.post("/api/v1/challenges/attempt",
                             json={"challenge_id": challenge_id, "submission": flag})
        return response.json().get("data")["status"]


def from_store(response: requests.Response, url: str) -> requests.Response:
    """A download as a browser ends it: from the S3 store where CTFd
    redirects there (a signed URL, asked without CTFd's session)."""
    location = response.headers.get("Location", "")
    if response.status_code == 302 and not location.startswith((url, "/")):
        return requests.get(location, timeout=TIMEOUT_S)
    return response


# The plugin's paths, from its names.
def download_path(challenge_id: int) -> str:
    return names.DOWNLOAD_ROUTE.format(challenge_id=challenge_id)


def load_path(challenge_id: int) -> str:
    return names.LOAD_ROUTE.format(challenge_id=challenge_id)


def status_path(challenge_id: int) -> str:
    return names.STATUS_ROUTE.format(challenge_id=challenge_id)


def chart_path(challenge_id: int) -> str:
    return names.CHART_ROUTE.format(challenge_id=challenge_id)


def pool_page(challenge_id: int) -> str:
    return names.POOL_PAGE_ROUTE.format(challenge_id=challenge_id)


def variant_path(challenge_id: int, number: int) -> str:
    return names.VARIANT_ROUTE.format(challenge_id=challenge_id, number=number)


def wait_for(condition, what: str, seconds: float = TIMEOUT_S):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.5)
    raise AssertionError(f"timed out waiting for {what}")
