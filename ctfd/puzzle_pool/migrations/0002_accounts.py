"""Accounts that records can name safely, the user who took each variant,
and a ledger of the programs in CTFd's file storage.

- Variants: whether the holder is a team or a user, the user whose download
  took it (a foreign key) and that user's name at the time.
- Shared flags: the kinds of the submitting and the owning account, and the
  submitting team and user and the owning team or user as foreign keys,
  cleared when the account is deleted. Older records get them
  where the id still names an account of the recorded name.
- puzzle_pool_files: one row per stored program, filled from the variants.

Each step does only what is missing, so the revision also completes tables
that CTFd made from the models (on SQLite, where it runs at every start) or
an upgrade cut short.

Revision ID: 0002_accounts
Revises: 0001_tables
"""

import sqlalchemy as sa

from CTFd.plugins.migrations import get_all_tables, get_columns_for_table

revision = "0002_accounts"
down_revision = "0001_tables"
branch_labels = None
depends_on = None

# A column and the table it refers to, or the length of its text.
ACCOUNT_COLUMNS = {
    "puzzle_pool_variants": (("account_kind", 8), ("taken_by_user_id", "users"),
                             ("taken_by_name", 128)),
    "puzzle_pool_shared_flags": (("account_kind", 8), ("owner_kind", 8),
                                 ("submitter_team_id", "teams"), ("submitter_user_id", "users"),
                                 ("owner_team_id", "teams"), ("owner_user_id", "users")),
}
# Older records (no kind yet): an id joins its account only where the name
# matches too; then each gets its kinds, empty where unknown, so that no later
# run links a record again (on SQLite every start runs this revision).
BACKFILL = (
    ("submitter_user_id", "users", "user_id", "user_name"),
    ("submitter_team_id", "teams", "account_id", "account_name"),
    ("owner_team_id", "teams", "owner_account_id", "owner_name"),
    ("owner_user_id", "users", "owner_account_id", "owner_name"),
)


def add_column(op, table, name, target):
    if isinstance(target, int):
        op.add_column(table, sa.Column(name, sa.String(target), nullable=True))
    elif op.get_bind().dialect.name == "sqlite":
        # SQLite adds a reference only inside the column's own definition.
        op.execute(f"ALTER TABLE {table} ADD COLUMN {name} INTEGER "
                   f"REFERENCES {target} (id) ON DELETE SET NULL")
    else:
        op.add_column(table, sa.Column(name, sa.Integer(), sa.ForeignKey(
            f"{target}.id", ondelete="SET NULL"), nullable=True))


def upgrade(op=None):
    for table, columns in ACCOUNT_COLUMNS.items():
        existing = set(get_columns_for_table(op, table, names_only=True))
        for name, target in columns:
            if name not in existing:
                add_column(op, table, name, target)
    for column, accounts, recorded_id, recorded_name in BACKFILL:
        op.execute(f"UPDATE puzzle_pool_shared_flags SET {column} = {recorded_id} "
                   f"WHERE account_kind IS NULL AND {column} IS NULL AND EXISTS (SELECT 1 "
                   f"FROM {accounts} WHERE {accounts}.id = puzzle_pool_shared_flags."
                   f"{recorded_id} AND {accounts}.name = puzzle_pool_shared_flags."
                   f"{recorded_name})")
    op.execute("UPDATE puzzle_pool_shared_flags SET "
               "account_kind = CASE WHEN submitter_team_id IS NOT NULL THEN 'team' "
               "WHEN account_id = user_id AND submitter_user_id IS NOT NULL THEN 'user' "
               "ELSE '' END, "
               "owner_kind = CASE WHEN owner_team_id IS NOT NULL THEN 'team' "
               "WHEN owner_user_id IS NOT NULL THEN 'user' ELSE '' END "
               "WHERE account_kind IS NULL")
    if "puzzle_pool_files" not in set(get_all_tables(op)):
        op.create_table(
            "puzzle_pool_files",
            sa.Column("id", sa.Integer(), primary_key=True),
            sa.Column("location", sa.String(256), nullable=False, unique=True),
        )
    op.execute("INSERT INTO puzzle_pool_files (location) SELECT location FROM "
               "puzzle_pool_variants WHERE location NOT IN "
               "(SELECT location FROM puzzle_pool_files)")


def downgrade(op=None):
    op.drop_table("puzzle_pool_files")
    for table, columns in ACCOUNT_COLUMNS.items():
        for name, _ in columns:
            op.drop_column(table, name)
