"""An event's CTFd 3.7 with a live pool upgraded to CTFd 3.8, as the kit
upgrades a data folder (CTFd's migrations at the start, then the plugin's):
every row is kept and the pool keeps serving. On MariaDB: the kit upgrades
no SQLite folder (CTFd makes SQLite's tables from its models and never alters
them), and CTFd 3.8's own migration fails on PostgreSQL with a challenge in
the table.

The plugin in a real CTFd from the kit, as tests/ctfd_pool.py starts it."""

import os

from ctfd.puzzle_pool import names
from tests.ctfd_kit import Admin, Kit, Player
from tests.ctfd_pool import WORKERS, csv_rows, holding, new_pool, remedy, started, status_of, \
    variant_of


def test_an_event_upgraded_from_ctfd_37_to_38(kit_folder, plugin_folder, tmp_path):
    data = str(tmp_path / "data")
    with started(Kit(kit_folder, data, "mariadb", WORKERS, [plugin_folder], ctfd="3.7")) as old:
        admin = Admin(old)
        challenge_id, variants = new_pool(admin, "upgraded", 4)
        keeper, kept, _ = holding(old, admin, challenge_id, variants, "keepers", "kai")
        sharer, _, _ = holding(old, admin, challenge_id, variants, "sharers", "sam")
        assert sharer.submit(challenge_id, kept["flag"]) == "incorrect"
        given = admin.team_with_members("given", ["gil"])
        assert remedy(old, names.GIVE_ROUTE, challenge_id, account=given["id"]) == 302
        before = (status_of(admin, challenge_id), csv_rows(admin))
    with started(Kit(kit_folder, data, "mariadb", WORKERS, [plugin_folder], ctfd="3.8")) as new:
        admin = Admin(new)
        assert (status_of(admin, challenge_id), csv_rows(admin)) == before
        keeper = Player(new.url, "kai")
        assert variant_of(keeper.download(challenge_id), variants) == kept
        assert keeper.submit(challenge_id, kept["flag"]) == "correct"
        newcomer = admin.team_with_members("newcomers", ["nia"])
        assert newcomer and variant_of(Player(new.url, "nia").download(challenge_id),
                                       variants)["id"] not in {row["variant"] for row in
                                                               before[0]["assignments"]}
        with open(os.path.join(data, "ctfd_version"), encoding="utf-8") as f:
            assert f.read().strip() == "3.8"

