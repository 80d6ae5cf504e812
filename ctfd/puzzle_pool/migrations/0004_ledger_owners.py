"""What the plugin needs to delete only what it stored and to hand out only
what it can serve.

- puzzle_pool_files: the pool each program was stored for (kept after the
  pool is deleted: no foreign key), filled from the variants; and, while a
  load is storing it, since when (a load that failed leaves it to be swept).
- puzzle_pool_actions: what an admin did for an account on a pool's page.
- puzzle_pool_variants: since when its program is missing from the storage
  (never handed out meanwhile); the user who disbanded the team that held it
  (a foreign key), which the limit on a player's downloads counts.

Done only where missing: on SQLite CTFd makes the columns from the models,
and this revision runs at every start.

Revision ID: 0004_ledger_owners
Revises: 0003_free_variants
"""

import sqlalchemy as sa

from CTFd.plugins.migrations import get_all_tables, get_columns_for_table

revision = "0004_ledger_owners"
down_revision = "0003_free_variants"
branch_labels = None
depends_on = None

COLUMNS = {
    "puzzle_pool_files": (("challenge_id", sa.Integer), ("pending_since", sa.DateTime)),
    "puzzle_pool_variants": (("missing_since", sa.DateTime),),
}


DISBANDED_BY = "disbanded_by_user_id"


def upgrade(op=None):
    for table, columns in COLUMNS.items():
        existing = set(get_columns_for_table(op, table, names_only=True))
        for name, kind in columns:
            if name not in existing:
                op.add_column(table, sa.Column(name, kind(), nullable=True))
    if DISBANDED_BY not in set(get_columns_for_table(op, "puzzle_pool_variants",
                                                     names_only=True)):
        if op.get_bind().dialect.name == "sqlite":
            # SQLite adds a reference only inside the column's own definition.
            op.execute(f"ALTER TABLE puzzle_pool_variants ADD COLUMN {DISBANDED_BY} INTEGER "
                       "REFERENCES users (id) ON DELETE SET NULL")
        else:
            op.add_column("puzzle_pool_variants", sa.Column(DISBANDED_BY, sa.Integer(),
                          sa.ForeignKey("users.id", ondelete="SET NULL"), nullable=True))
    if "puzzle_pool_actions" not in set(get_all_tables(op)):
        op.create_table(
            "puzzle_pool_actions",
            sa.Column("id", sa.Integer(), primary_key=True),
            sa.Column("challenge_id", sa.Integer(),
                      sa.ForeignKey("challenges.id", ondelete="CASCADE"), nullable=False),
            sa.Column("admin_id", sa.Integer(), sa.ForeignKey("users.id", ondelete="SET NULL"),
                      nullable=True),
            sa.Column("admin_name", sa.String(128), nullable=False),
            sa.Column("action", sa.String(256), nullable=False),
            sa.Column("account_kind", sa.String(8), nullable=False),
            sa.Column("account_id", sa.Integer(), nullable=False),
            sa.Column("account_name", sa.String(128), nullable=False),
            sa.Column("date", sa.DateTime(), nullable=False),
        )
        op.create_index("ix_puzzle_pool_actions_challenge_id", "puzzle_pool_actions",
                        ["challenge_id"])
    # A program's pool is the one whose variant names it; one that no
    # variant names keeps none, and is never deleted on a guess.
    op.execute("UPDATE puzzle_pool_files SET challenge_id = (SELECT MIN(challenge_id) FROM "
               "puzzle_pool_variants WHERE puzzle_pool_variants.location = "
               "puzzle_pool_files.location) WHERE challenge_id IS NULL")


def downgrade(op=None):
    op.drop_table("puzzle_pool_actions")
    op.drop_column("puzzle_pool_variants", DISBANDED_BY)
    for table, columns in COLUMNS.items():
        for name, _ in columns:
            op.drop_column(table, name)
