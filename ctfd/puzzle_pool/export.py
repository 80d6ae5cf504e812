"""The shared flags' CSV export: every cell quoted, and none a spreadsheet
would run as a formula. Imports nothing of CTFd."""

import csv
import io


# A cell that a spreadsheet would read as a formula gets a leading quote, and
# so does one that starts with a quote: dropping one leading quote gives back
# the exact text.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r", "'")
RECORD_FIELDS = ("date", "challenge_id", "variant", "ip")
ROLES = ("submitted_by", "user", "owner")
ACCOUNT_PARTS = ("kind", "id", "name", "name_then")
CSV_FIELDS = list(RECORD_FIELDS) + [f"{role}_{part}" for role in ROLES
                                    for part in ACCOUNT_PARTS]


def csv_cell(value):
    if isinstance(value, str) and value.startswith(FORMULA_STARTS):
        return "'" + value
    return value


def csv_row(record):
    """A shared flag's record as a row of the CSV, each account's parts in
    columns of their own."""
    row = {key: record[key] for key in RECORD_FIELDS}
    for role in ROLES:
        row.update({f"{role}_{part}": record[role][part] for part in ACCOUNT_PARTS})
    return {key: csv_cell(value) for key, value in row.items()}


def csv_text(records):
    """The CSV of shared flags' records, every cell quoted."""
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=CSV_FIELDS, quoting=csv.QUOTE_ALL)
    writer.writeheader()
    for record in records:
        writer.writerow(csv_row(record))
    return out.getvalue()
