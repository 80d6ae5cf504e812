"""The built program holds no run of the flag, whole or in part, in ASCII or
UTF-16 (tests/flag_scan.py), and the scan tells a leak from characters that
a library of the build shares with the flag."""

import pytest

from check import answer_data
from tests import flag_scan

FLAG = "ctf{sibling_lore_unlocked_42}"
LIBRARY = b"\0__concurrence_unlock_error\0asan_mz_force_unlock\0"
CONTRAST = LIBRARY + b"\0contrast answer's data\0"


@pytest.mark.parametrize("program, leaked", [
    (LIBRARY, []),
    (b"\x90" * 40 + FLAG.encode("ascii") + LIBRARY, ["ctf{sibl", "sibling_", "ore_unlo"]),
    (LIBRARY + b"lore_unl\xff", ["lore_unl"]),
    (LIBRARY + FLAG.encode("utf-16-le"), ["ctf{sibl", "ore_unlo"]),
], ids=["library_word_shared", "flag_planted", "run_planted", "flag_planted_utf16"])
def test_scan_tells_a_leak_from_a_library_word(program, leaked):
    runs = {hit.run for hit in flag_scan.hits_in("puzzle.exe", program, FLAG, CONTRAST)}
    assert all(run in runs for run in leaked) and bool(runs) == bool(leaked), runs


def test_hit_names_file_offset_and_bytes_around():
    program = b"\x01" * 20 + b"<lore_unl>" + b"\x02" * 20
    [hit] = flag_scan.hits_in("puzzle.exe", program, FLAG, CONTRAST)
    assert str(hit) == ("puzzle.exe: offset 0x15: 'lore_unl' (ascii) in "
                        + repr(b"\x01" * 15 + b"<lore_unl>" + b"\x02" * 15))


def test_contrast_answer_shares_no_run(flag, answer):
    contrast = flag_scan.contrast_answer(answer_data.load(answer))
    assert len(contrast.flag) == len(flag) and not flag_scan.shares_a_run(flag, contrast.flag)
    assert len(contrast.cipher) == len(flag)


def test_program_holds_no_run_of_the_flag(flag, program, contrast):
    with open(program, "rb") as f:
        data = f.read()
    with open(contrast, "rb") as f:
        contrast_data = f.read()
    hits = flag_scan.hits_in(program, data, flag, contrast_data)
    assert not hits, "\n".join(map(str, hits))
