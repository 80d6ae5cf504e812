#!/usr/bin/env python3
"""Writes the answer that a pool's one program is built from: of the
variants' form, with a tag that is no team's (its tag starts with an l,
which no tag holds), so the build folder holds no variant's flag. The
Windows build runs it for its pool_template target, from the answer it
compiled and PUZZLE_POOL_FORM (make_pool's --form); make_pool then puts
each variant's cipher in that program's place.

    python3 -m tools.pool_template --answer BUILT_ANSWER_JSON --out FILE [--form FORM]
"""

import sys

from check import answer_data
from scripts import cli
from tools import pool


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("--answer", required=True, help="the answer the build compiled")
    parser.add_argument("--out", required=True)
    parser.add_argument("--form", default="", help="where the tag goes, as {tag}")
    args = parser.parse_args()
    try:
        base = answer_data.load(args.answer)
        form = pool.form_of(base.flag, args.form)
        pool.check_form(form)
        template = pool.template_answer(base, form)
        cli.write_if_changed(args.out, answer_data.dump(template))
    except cli.Refused as refusal:
        cli.refuse(parser.prog, str(refusal))
    except OSError as error:
        cli.refuse(parser.prog, f"{args.out}: cannot be written ({error.strerror})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
