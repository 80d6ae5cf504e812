"""The pool of variants, made from this build with a secret of its own:

- every variant's program is byte for byte the build's program from its own
  answer file: a few are built the ordinary way, in a tree of their own with
  this build's compiler and flags, and compared;
- a pool made again or larger (--extend) keeps its variants first; two pools
  made from one secret share no flag; a pool made before pools had ids keeps
  the tags of its time when made larger;
- under Wine, sampled variants accept their own flag and refuse another's,
  and the static solver finds each sampled flag from its zip alone;
- a flag is traced to its variant and pool from the manifest and from the
  secret, and a flag of no variant is said to be one in one line;
- a refused pool leaves nothing behind, and a pool already made as it was.

    python3 -m pytest tests/pool_test.py --answer ANSWER_JSON --build BUILD_DIR --source DIR
        --cmake-arg ARGUMENT...
"""

import hashlib
import hmac
import json
import os
import shutil
import subprocess
import types
import zipfile

import pytest

from check import answer_data
from ctfd.puzzle_pool import names
from tests.refusals import one_line_failures
from tests.support import tool
from tools import challenge, handout, pool

COUNT = 12
SAMPLE = (2, COUNT)  # built the ordinary way, and run under Wine
TIMEOUT_S = 300


def run(command: list) -> subprocess.CompletedProcess:
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT_S, check=False)


def read_pool(folder: str) -> tuple:
    manifest = pool.read_manifest(os.path.join(folder, pool.MANIFEST))
    programs = {}
    for entry in manifest["variants"]:
        with zipfile.ZipFile(os.path.join(folder, entry["file"])) as archive:
            programs[entry["id"]] = archive.read(handout.PROGRAM)
    return manifest, programs


def manifest_failures(folder: str, base_flag: str) -> list:
    manifest, _ = read_pool(folder)
    entries = manifest["variants"]
    failures = []
    if [entry["id"] for entry in entries] != list(range(1, COUNT + 1)):
        failures.append(f"ids {[entry['id'] for entry in entries]}")
    flags = [entry["flag"] for entry in entries]
    if len(set(flags)) != COUNT or base_flag in flags:
        failures.append("flags are not one a variant, or one is the organiser's own")
    prefix, suffix = manifest["form"].split(pool.TAG_PLACE)
    if not all(flag.startswith(prefix) and flag.endswith(suffix) for flag in flags):
        failures.append(f"flags not of the form {manifest['form']}")
    for entry in entries:
        with open(os.path.join(folder, entry["file"]), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != entry["sha256"]:
                failures.append(f"variant {entry['id']}: sha256 differs from the manifest")
    # ctfcli's challenge: the organiser's, of the plugin's type, with no flag
    # or file of its own.
    made = challenge.read(os.path.join(folder, pool.CHALLENGE))
    organisers = challenge.with_flag_form(challenge.read(challenge.FILE),
                                          handout.flag_form(flags[0]))
    if made != dict({field: value for field, value in organisers.items()
                     if field not in ("flags", "files")}, type=names.TYPE):
        failures.append(f"{pool.CHALLENGE} is not the organiser's challenge as a pool: {made}")
    return failures


def ordinary_build_failures(args, work: str, programs: dict, manifest: dict) -> list:
    """Each sampled variant, built from its answer file as any build is, with
    this build's compiler and flags."""
    failures = []
    for number in SAMPLE:
        entry = manifest["variants"][number - 1]
        base = answer_data.load(args.answer)
        answer_path = os.path.join(work, f"answer-{number}.json")
        with open(answer_path, "wb") as f:
            f.write(answer_data.dump(answer_data.make(
                entry["flag"], base.key.decode("ascii"), base.modulus)))
        tree = os.path.join(work, f"ordinary-{number}")
        configure = ["cmake", "-S", args.source, "-B", tree, "-DBUILD_TESTING=OFF",
                     "-DPUZZLE_ANSWER_FILE=" + answer_path] + args.cmake_arguments
        for step in (configure, ["cmake", "--build", tree, "--target", "puzzle"]):
            subprocess.run(step, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT_S)
        with open(os.path.join(tree, "console", handout.PROGRAM), "rb") as f:
            built = f.read()
        if built != programs[number]:
            failures.append(f"variant {number}: the pooled program differs from its build")
        else:
            print(f"variant {number}: the pooled program is its build, "
                  f"sha256 {hashlib.sha256(built).hexdigest()}")
    return failures


def wine_failures(args, folder: str, programs: dict, manifest: dict) -> list:
    flags = {entry["id"]: entry["flag"] for entry in manifest["variants"]}
    failures = []
    for number, other in (SAMPLE, SAMPLE[::-1]):
        own = handout.verdict_under_wine(programs[number], flags[number])
        foreign = handout.verdict_under_wine(programs[number], flags[other])
        if (own, foreign) != ("right", "wrong"):
            failures.append(f"variant {number}: own flag {own}, variant {other}'s flag {foreign}")
        result = run(tool("solve_handout") + [
            os.path.join(folder, manifest["variants"][number - 1]["file"])])
        solved = result.stdout.decode("utf-8", "replace").splitlines()[-1:]
        if solved != [flags[number]]:
            failures.append(f"variant {number}: solved {solved} from its zip")
    return failures


def trace_failures(args, root: str, folders: dict) -> list:
    """A flag of each pool traced from its manifest and from the secret, to
    its variant and its pool."""
    failures = []
    # (A pool made larger is traced to its last variant from the count the
    # list of pools records; the pool made before pools had ids is not on
    # that list, and needs --count.)
    for name, index in (("pool", 4), ("another", 4), ("legacy", 4), ("larger", COUNT + 1)):
        manifest = pool.read_manifest(os.path.join(folders[name], pool.MANIFEST))
        entry = manifest["variants"][index]
        of_pool = (f"pool {manifest['pool']}" if "pool" in manifest
                   else "the pool made before pools had ids")
        from_secret = ["--root", root] + ([] if "pool" in manifest else ["--count", str(COUNT)])
        for how, named in ((["--manifest", os.path.join(folders[name], pool.MANIFEST)], ""),
                           (from_secret,
                            f" (challenge {challenge.read(challenge.FILE)['name']!r})"
                            if "pool" in manifest else "")):
            result = run(tool("trace_flag") + how + [entry["flag"]])
            expected = f"variant {entry['id']} ({entry['file']}) of {of_pool}{named}"
            if result.returncode != 0 or result.stdout.decode().strip() != expected:
                failures.append(f"trace {name} {how[0]}: {result.stdout!r} {result.stderr!r}")
            result = run(tool("trace_flag") + how + [answer_data.load(args.answer).flag])
            if result.returncode == 0 or len(result.stderr.splitlines()) != 1 or \
                    b"belongs to no variant" not in result.stderr:
                failures.append(f"trace {how[0]} of the public flag: {result.stderr!r}")
    return failures


def listing(folder: str) -> dict:
    """Every file under `folder` with its bytes."""
    found = {}
    for top, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return found


def refusal_failures(args, root: str, work: str, made_folder: str) -> list:
    """Refusals in one line, with nothing written: no pool, no secret, and a
    pool already made as it was."""
    failures = []
    os.makedirs(os.path.join(work, "refused"))
    # A tree with no secret yet, and a checkout where git would track the pool.
    checkout = os.path.join(work, "checkout")
    shutil.copytree(root, checkout, ignore=shutil.ignore_patterns(os.path.basename(
        pool.SECRET_FILE)))
    subprocess.run(["git", "init", "-q", checkout], check=True, timeout=TIMEOUT_S)
    for name, arguments, out in (
            ("count_zero", ["--count", "0"], None),
            ("not_a_build", ["--count", "3", "--build", work], None),
            ("form_without_tag", ["--count", "3", "--form", "flag{no_tag}"], None),
            ("form_not_the_builds", ["--count", "3", "--form", pool.TAG_PLACE + "_" +
                                     answer_data.load(args.answer).flag], None),
            ("extend_where_no_pool", ["--count", "3", "--extend"], None),
            ("tracked_folder", ["--count", "3"], os.path.join(checkout, "pool"))):
        out = out or os.path.join(work, "refused", name)
        result = run(tool("make_pool") + ["--root", checkout, "--out", out,
                      "--build", args.build] + arguments)
        failures += [f"{name}: {failure}" for failure in one_line_failures(result)]
        if os.path.exists(out) or os.path.exists(os.path.join(checkout, pool.SECRET_FILE)) or [
                e for e in os.listdir(os.path.dirname(out)) if e.startswith(".variants-")]:
            failures.append(f"{name}: left files behind")
    held = os.path.join(work, "refused", "held")
    shutil.copytree(made_folder, held)
    before = (listing(held), listing(os.path.join(root, answer_data.SECRET_FOLDER)))
    for name, tree, arguments in (
            ("out_holds_a_pool", root, ["--count", str(COUNT)]),
            ("extend_smaller", root, ["--count", str(COUNT - 1), "--extend"]),
            ("extend_other_form", root, ["--count", str(COUNT), "--extend", "--form",
                                         "flag{" + pool.TAG_PLACE + "}"]),
            ("extend_from_another_secret", checkout, ["--count", str(COUNT), "--extend"])):
        result = run(tool("make_pool") + ["--root", tree, "--out", held,
                      "--build", args.build] + arguments)
        failures += [f"{name}: {failure}" for failure in one_line_failures(result)]
        if (listing(held), listing(os.path.join(root, answer_data.SECRET_FOLDER))) != before \
                or os.path.exists(os.path.join(checkout, pool.SECRET_FILE)) or [
                    e for e in os.listdir(os.path.dirname(held)) if e.startswith(".variants-")]:
            failures.append(f"{name}: changed the pool or the secret, or left files behind")
    return failures


def make_pool(folder: str, count: int, build: str, root: str, *options: str) -> None:
    subprocess.run(tool("make_pool") + ["--count", str(count), "--out", folder, "--build",
                   build, "--root", root, *options], check=True, timeout=TIMEOUT_S)


def legacy_manifest(folder: str, made: dict) -> None:
    """An empty pool as make_pool wrote it before pools had ids: its
    manifest without one."""
    os.makedirs(folder)
    with open(os.path.join(folder, pool.MANIFEST), "w", encoding="ascii") as f:
        json.dump(dict({key: value for key, value in made.items() if key != "pool"},
                       variants=[]), f)


@pytest.fixture(scope="module")
def made(answer, build, source, cmake_args, tmp_path_factory):
    """Pools from a tree of its own (the build's answer as the live one, and
    a new secret): one; the same again and larger, each made with --extend
    in a copy of it; another one; and one made before pools had ids, made
    from an empty manifest and then larger."""
    work = str(tmp_path_factory.mktemp("pool"))
    args = types.SimpleNamespace(work=work, answer=answer, build=build, source=source,
                                 cmake_arguments=cmake_args)
    root = os.path.join(work, "tree")
    os.makedirs(os.path.join(root, answer_data.SECRET_FOLDER))
    shutil.copy(answer, os.path.join(root, answer_data.LIVE_FILE))
    folders = {name: os.path.join(work, name)
               for name in ("pool", "again", "larger", "another", "legacy")}
    make_pool(folders["pool"], COUNT, build, root)
    for name, count in (("again", COUNT), ("larger", COUNT + 2)):
        shutil.copytree(folders["pool"], folders[name])
        make_pool(folders[name], count, build, root, "--extend")
    make_pool(folders["another"], COUNT, build, root)
    legacy_manifest(folders["legacy"], pool.read_manifest(
        os.path.join(folders["pool"], pool.MANIFEST)))
    make_pool(folders["legacy"], COUNT - 2, build, root, "--extend")
    make_pool(folders["legacy"], COUNT, build, root, "--extend")
    manifest, programs = read_pool(folders["pool"])
    return types.SimpleNamespace(args=args, root=root, folders=folders, manifest=manifest,
                                 programs=programs)


def test_manifest(made, flag):
    assert manifest_failures(made.folders["pool"], flag) == []


def test_made_again_keeps_its_variants(made):
    again, _ = read_pool(made.folders["again"])
    larger, _ = read_pool(made.folders["larger"])
    assert again == made.manifest
    assert larger["variants"][:COUNT] == made.manifest["variants"]
    assert len(larger["variants"]) == COUNT + 2


def test_pools_share_no_flag(made):
    another, _ = read_pool(made.folders["another"])
    legacy, _ = read_pool(made.folders["legacy"])
    flags = [{entry["flag"] for entry in manifest["variants"]}
             for manifest in (made.manifest, another, legacy)]
    assert len(set.union(*flags)) == 3 * COUNT
    assert another["pool"] != made.manifest["pool"]
    assert [(entry.id, entry.count) for entry in pool.read_pools(made.root)] == [
        (made.manifest["pool"], COUNT + 2), (another["pool"], COUNT), (None, COUNT)]


def test_pool_made_before_ids_keeps_its_tags(made):
    """Its tags are HMAC-SHA256(secret, "variant N"), as make_pool made them
    before pools had ids, in the tag alphabet."""
    secret = pool.read_secret(made.root)
    legacy, _ = read_pool(made.folders["legacy"])
    prefix, suffix = legacy["form"].split(pool.TAG_PLACE)

    def old_tag(number: int) -> str:
        value = int.from_bytes(hmac.new(secret, f"variant {number}".encode("ascii"),
                                        hashlib.sha256).digest()[:8], "big")
        letters = ""
        for _ in range(pool.TAG_LENGTH):
            value, index = divmod(value, len(pool.TAG_ALPHABET))
            letters += pool.TAG_ALPHABET[index]
        return letters

    old_tags = {old_tag(number) for number in range(4 * COUNT)}
    assert "pool" not in legacy
    assert [entry["flag"][len(prefix):-len(suffix) or None] in old_tags
            for entry in legacy["variants"]] == [True] * COUNT


def test_built_the_ordinary_way(made):
    assert ordinary_build_failures(made.args, made.args.work, made.programs,
                                   made.manifest) == []


def test_under_wine(made):
    assert wine_failures(made.args, made.folders["pool"], made.programs, made.manifest) == []


def test_trace_flag(made):
    assert trace_failures(made.args, made.root, made.folders) == []


def test_refusals(made):
    assert refusal_failures(made.args, made.root, made.args.work, made.folders["pool"]) == []
