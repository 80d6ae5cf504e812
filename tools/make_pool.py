#!/usr/bin/env python3
"""Makes a pool of variants of the puzzle, one for each team: N hand-outs,
each the program built from an answer of its own, and a manifest.

Each variant's flag is the organiser's flag (the answer the tree has chosen,
secret/answer.json or check/answer.json) with a tag of its own; see pool.py
for how tags are made and passed over. By default the tag goes before the
closing brace: flag{..._7kq2xv}. --form puts it elsewhere, as in
--form 'flag{7kq2xv_imouto_...}' written 'flag{{tag}_imouto_...}'.

The program is built once, from a template answer of the variants' form
whose tag is no team's: the Windows build's pool_template target builds it
into BUILD_DIR/pool-template (--build, by default build/handout, which
`cmake --workflow --preset handout` makes, or build/windows), with the form
of its PUZZLE_POOL_FORM, which must be --form's. Every variant is that
program with its own cipher in place of the template's, which is byte for
byte what the build makes from its answer, since the variants differ in
nothing else. Every variant is checked before the pool is written: its
program holds its key and its cipher once, the flag nowhere in plain, and
its cipher accepts exactly one word, its flag.

The pool is written whole or not at all: DIR/variants.json (id, flag, file,
sha256 of each variant), DIR/variant-NNNN.zip, each laid out like the single
hand-out, and DIR/challenge.yml, the organiser's challenge (tools/challenge.yml
or --challenge) as a pool for ctfcli: `ctf challenge install` makes it in
CTFd and `ctf challenge sync` updates it; tools.load_pool loads the variants
into it. It holds every flag: keep DIR private, and outside tracked
files (under build/, or outside the checkout). A secret made by this run is
kept only with the pool made from it.

Each run makes a new pool, with an id of its own and flags no other pool
has, and lists it in secret/pools.json (which traces a flag when the
manifest is lost); a folder that holds a pool already is never replaced by
another. --extend makes the pool in DIR again, larger or as it is: the same
variants first, with their flags and programs, so that loading it adds only
the new ones. A pool made before pools had ids keeps its flags so.

    python3 -m tools.make_pool --count N --out DIR [--extend] [--build BUILD_DIR]
        [--form FORM] [--root DIR] [--challenge FILE]
"""

import hashlib
import itertools
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Iterator

from check import answer_data, preimages
from scripts import cli
from tools import challenge, handout, pool

TEMPLATE_FOLDER = "pool-template"
TEMPLATE_ANSWER = "answer.json"


def template_of(build: str, expected: answer_data.Answer) -> bytes:
    """The program that the build's pool_template target made, once it is
    seen to be built from this answer."""
    folder = os.path.join(build, TEMPLATE_FOLDER)
    rebuild = (f"build it: cmake --build {build} --target pool_template (a Windows build; "
               "PUZZLE_POOL_FORM set to --form)")
    built = answer_data.load(os.path.join(folder, TEMPLATE_ANSWER), f"no such file; {rebuild}")
    if built != expected:
        raise cli.Refused(f"{folder}: built for the flag {built.flag}, not for the tree's answer "
                          f"and form ({expected.flag}); {rebuild}")
    return cli.read_bytes(os.path.join(folder, handout.PROGRAM), "a program",
                          f"no such file; {rebuild}")


def cipher_offset(program: bytes, answer: answer_data.Answer) -> int:
    if program.count(answer.cipher + b"\0") != 1 or not handout.holds_answer(program, answer):
        raise cli.Refused("the program built from the template answer does not hold its key and "
                          "cipher once each; the pool cannot be made from it")
    if not pool.checksum_is_reproduced(program):
        raise cli.Refused("the program built from the template answer carries a PE checksum that "
                          "is not the standard one; the pool cannot be made from it")
    return program.index(answer.cipher + b"\0")


def variant_program(template: bytes, offset: int, variant: pool.Variant) -> bytes:
    """The template with this variant's cipher, checked to hold its own answer
    and accept exactly its flag."""
    answer = variant.answer
    program = pool.with_table(template, offset, answer.cipher)
    table = program[offset:offset + len(answer.cipher) + 1]
    accepted = preimages.words(table[:-1], answer.key, answer.modulus,
                                    answer_data.WORD_BYTES, limit=2)
    if (table != answer.cipher + b"\0" or program.count(table) != 1
            or not handout.holds_answer(program, answer)
            or accepted != [answer.flag.encode("ascii")] or answer.flag.encode("ascii") in program):
        raise cli.Refused(f"variant {variant.id} does not hold its own answer alone; "
                          "nothing written")
    return program


# Variants handed to a worker at a time, and the template it holds.
CHUNK = 16
_TEMPLATE = None


def _hold_template(template: bytes, offset: int) -> None:
    global _TEMPLATE
    _TEMPLATE = template, offset


def archive_of(variant: pool.Variant) -> tuple:
    """A variant's hand-out, in a worker: its program checked, then zipped
    (most of a pool's time: the archive's deflate)."""
    template, offset = _TEMPLATE
    return variant, handout.archive_bytes(variant_program(template, offset, variant),
                                          variant.answer.flag)


def usable_cores() -> int:
    """The cores this process may run on (taskset's, a container's)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else \
        (os.cpu_count() or 1)


def made_in_parallel(template: bytes, offset: int, variants) -> Iterator[tuple]:
    """Each variant with its archive, in order, made on every usable core: the
    variants are independent, and a few chunks in flight at a time keep the
    memory flat however many there are."""
    cores = usable_cores()
    if cores == 1:
        _hold_template(template, offset)
        yield from map(archive_of, variants)
        return
    with multiprocessing.get_context("fork").Pool(cores, _hold_template,
                                                  (template, offset)) as workers:
        while True:
            batch = list(itertools.islice(variants, cores * CHUNK * 4))
            if not batch:
                return
            yield from workers.imap(archive_of, batch, chunksize=CHUNK)


def check_outside_tracked_files(out: str, root: str) -> None:
    """The pool holds every flag: never where git would commit it."""
    out = os.path.abspath(out)
    if os.path.commonpath([out, os.path.abspath(root)]) != os.path.abspath(root):
        return
    probe = os.path.join(out, pool.MANIFEST)
    try:
        ignored = subprocess.run(["git", "-C", root, "check-ignore", "-q", probe],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 check=False).returncode == 0
    except OSError:
        return  # no git: nothing would commit it
    if not ignored:
        raise cli.Refused(f"{out}: git would track the pool there; write it under build/ or "
                          "outside the checkout")


def replace_folder(staging: str, out: str) -> None:
    """Puts the finished pool in place of whatever was at `out`; where that
    fails, the old pool is put back."""
    old = None
    if os.path.exists(out):
        old = tempfile.mkdtemp(dir=os.path.dirname(out), prefix=".old-variants-")
        os.rename(out, os.path.join(old, "pool"))
    try:
        os.rename(staging, out)
    except BaseException:
        if old:
            os.rename(os.path.join(old, "pool"), out)
            os.rmdir(old)
        raise
    if old:
        shutil.rmtree(old)


def pool_in(out: str, base: answer_data.Answer, answer_path: str, args) -> tuple:
    """The id, form and variants of the pool to make in `out`: a new id and
    none, or with --extend those of the pool there (the id None for one made
    before pools had ids). A pool in `out` is never replaced by another."""
    form = args.form
    path = os.path.join(out, pool.MANIFEST)
    if not args.extend:
        if os.path.lexists(path):
            raise cli.Refused(f"{out}: holds a pool already, whose {pool.MANIFEST} traces its "
                              "flags; --extend makes it larger, another --out makes a new pool")
        return pool.new_pool_id(), pool.form_of(base.flag, form), []
    if not os.path.lexists(path):
        raise cli.Refused(f"{path}: no such file; --extend makes larger the pool that "
                          "make_pool wrote there")
    manifest = pool.read_manifest(path)
    if (manifest.get("key"), manifest.get("modulus")) != (base.key.decode("ascii"),
                                                          base.modulus):
        raise cli.Refused(f"{path}: a pool of another key or modulus than {answer_path}; it "
                          "cannot be made larger from this tree")
    if form and form != manifest["form"]:
        raise cli.Refused(f"{path}: a pool of the form {manifest['form']}, not {form}")
    if args.count < len(manifest["variants"]):
        raise cli.Refused(f"{path}: the pool has {len(manifest['variants'])} variants already, "
                          f"more than --count {args.count}")
    return manifest.get("pool"), manifest["form"], manifest["variants"]


def check_same_variants(entries: list, before: list, out: str) -> None:
    """A pool made larger keeps every variant it had, as it was: its flag
    (the same secret) and its program (the same build)."""
    for old, new in zip(before, entries):
        if old["flag"] != new["flag"]:
            raise cli.Refused(f"variant {old['id']} of {out} would get another flag: the pool "
                              "was made from another secret; nothing written")
        if old != new:
            raise cli.Refused(f"variant {old['id']} of {out} would get another program: the pool "
                              "was made from another build; nothing written")


def make(args) -> tuple:
    root = os.path.abspath(args.root)
    out = os.path.abspath(args.out)
    check_outside_tracked_files(out, root)
    answer_path = answer_data.chosen_file(root)
    base = answer_data.load(answer_path)
    fields = challenge.for_ctfd(pool.challenge_fields(challenge.read(args.challenge)), args.ctfd)
    pool_id, form, variants_before = pool_in(out, base, answer_path, args)
    # The form each variant's note tells players, in the description too.
    fields = challenge.with_flag_form(fields, handout.flag_form(form.replace(pool.TAG_PLACE,
                                                                            "tag")))
    # A new secret is kept only with the pool made from it.
    secret = pool.read_secret(root)
    fresh = secret is None
    if fresh:
        secret = pool.new_secret()
    pools_before = pool.read_pools(root)
    sequence = pool.variants(base, secret, pool_id, form)
    template_answer = pool.template_answer(base, form)
    print(answer_data.describe(answer_path))
    started = time.monotonic()
    template = template_of(args.build, template_answer)
    offset = cipher_offset(template, template_answer)

    os.makedirs(os.path.dirname(out), exist_ok=True)
    staging = tempfile.mkdtemp(dir=os.path.dirname(out), prefix=".variants-")
    try:
        os.chmod(staging, 0o700)
        entries = []
        for variant, archive in made_in_parallel(template, offset,
                                                 itertools.islice(sequence, args.count)):
            with open(os.path.join(staging, variant.file), "wb") as f:
                f.write(archive)
            entries.append({"id": variant.id, "flag": variant.answer.flag, "file": variant.file,
                            "sha256": hashlib.sha256(archive).hexdigest()})
        check_same_variants(entries, variants_before, args.out)
        with open(os.path.join(staging, pool.MANIFEST), "wb") as f:
            f.write(pool.manifest_bytes(form, base, pool_id, entries))
        with open(os.path.join(staging, pool.CHALLENGE), "wb") as f:
            f.write(challenge.dump(fields))
        # The secret and the list of pools are on the disk before the pool
        # they made is in place; a failure in between leaves them as they were.
        listed = pool.with_pool(pools_before, pool.Made(pool_id, str(fields["name"]), form,
                                                       args.count))
        kept = {pool.POOLS_FILE: pool.pools_bytes(listed)}
        if fresh:
            kept[pool.SECRET_FILE] = pool.secret_bytes(secret)
        pool.write_secret_files(root, kept)
        try:
            replace_folder(staging, out)
        except BaseException:
            pool.write_secret_files(root, dict(
                {name: None for name in kept},
                **({pool.POOLS_FILE: pool.pools_bytes(pools_before)} if pools_before else {})))
            raise
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return pool_id, form, time.monotonic() - started


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--extend", action="store_true",
                        help="make the pool in --out again, larger or as it is")
    parser.add_argument("--build", default=os.path.join(pool.ROOT, "build", "handout"))
    parser.add_argument("--form", default="", help="where the tag goes, as {tag}")
    parser.add_argument("--root", default=pool.ROOT, help="the tree whose answer and secret "
                        "are used (default: this one)")
    parser.add_argument("--ctfd", choices=challenge.CTFD_RELEASES, default=challenge.NEWEST_CTFD,
                        help="the CTFd release the challenge file is for (default: "
                        f"{challenge.NEWEST_CTFD})")
    parser.add_argument("--challenge", default=challenge.FILE,
                        help="the organiser's challenge file (default: tools/challenge.yml)")
    args = parser.parse_args()
    if args.count < 1:
        cli.refuse(parser.prog, "--count must be 1 or more")
    try:
        pool_id, form, made_s = make(args)
    except cli.Refused as refusal:
        cli.refuse(parser.prog, str(refusal))
    except OSError as error:
        cli.refuse(parser.prog, f"{error.filename or args.out}: cannot be written "
                   f"({error.strerror})")
    print(f"{args.out}: {args.count} variants of {pool.pool_name(pool_id)}, of the form {form} "
          f"(made and checked in {made_s:.1f} s); "
          f"{pool.MANIFEST} holds every flag: keep it private")
    return 0


if __name__ == "__main__":
    sys.exit(main())
