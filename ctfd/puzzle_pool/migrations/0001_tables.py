"""The pool's tables: variants (each a program in CTFd's file storage, tied to
the account that holds it), shared-flag records and waiting accounts.

Revision ID: 0001_tables
Revises:
"""

import sqlalchemy as sa

from CTFd.plugins.migrations import get_all_tables

revision = "0001_tables"
down_revision = None
branch_labels = None
depends_on = None


def challenge_column():
    return sa.Column("challenge_id", sa.Integer(),
                     sa.ForeignKey("challenges.id", ondelete="CASCADE"), nullable=False)


def upgrade(op=None):
    # A table left by an upgrade cut short is kept; the rest are made.
    existing = set(get_all_tables(op))
    if "puzzle_pool_variants" not in existing:
        op.create_table(
            "puzzle_pool_variants",
            sa.Column("id", sa.Integer(), primary_key=True),
            challenge_column(),
            sa.Column("number", sa.Integer(), nullable=False),
            sa.Column("flag", sa.String(128), nullable=False),
            sa.Column("flag_sha256", sa.String(64), nullable=False),
            sa.Column("file_name", sa.String(128), nullable=False),
            sa.Column("location", sa.String(256), nullable=False),
            sa.Column("sha256", sa.String(64), nullable=False),
            sa.Column("account_id", sa.Integer(), nullable=True),
            sa.Column("account_name", sa.String(128), nullable=True),
            sa.Column("assigned", sa.DateTime(), nullable=True),
            sa.Column("team_id", sa.Integer(), sa.ForeignKey("teams.id", ondelete="SET NULL"),
                      nullable=True),
            sa.Column("user_id", sa.Integer(), sa.ForeignKey("users.id", ondelete="SET NULL"),
                      nullable=True),
            sa.UniqueConstraint("challenge_id", "number"),
            sa.UniqueConstraint("challenge_id", "flag_sha256"),
            sa.UniqueConstraint("challenge_id", "team_id"),
            sa.UniqueConstraint("challenge_id", "user_id"),
        )
        op.create_index("ix_puzzle_pool_variants_challenge_id", "puzzle_pool_variants",
                        ["challenge_id"])
    if "puzzle_pool_shared_flags" not in existing:
        op.create_table(
            "puzzle_pool_shared_flags",
            sa.Column("id", sa.Integer(), primary_key=True),
            challenge_column(),
            sa.Column("account_id", sa.Integer(), nullable=False),
            sa.Column("account_name", sa.String(128), nullable=False),
            sa.Column("user_id", sa.Integer(), nullable=False),
            sa.Column("user_name", sa.String(128), nullable=False),
            sa.Column("owner_account_id", sa.Integer(), nullable=True),
            sa.Column("owner_name", sa.String(128), nullable=True),
            sa.Column("variant_number", sa.Integer(), nullable=False),
            sa.Column("ip", sa.String(46), nullable=True),
            sa.Column("date", sa.DateTime(), nullable=False),
        )
        op.create_index("ix_puzzle_pool_shared_flags_challenge_id", "puzzle_pool_shared_flags",
                        ["challenge_id"])
    if "puzzle_pool_waiting" not in existing:
        op.create_table(
            "puzzle_pool_waiting",
            sa.Column("id", sa.Integer(), primary_key=True),
            challenge_column(),
            sa.Column("account_id", sa.Integer(), nullable=False),
            sa.Column("account_name", sa.String(128), nullable=False),
            sa.Column("team_id", sa.Integer(), sa.ForeignKey("teams.id", ondelete="CASCADE"),
                      nullable=True),
            sa.Column("user_id", sa.Integer(), sa.ForeignKey("users.id", ondelete="CASCADE"),
                      nullable=True),
            sa.Column("date", sa.DateTime(), nullable=False),
            sa.UniqueConstraint("challenge_id", "team_id"),
            sa.UniqueConstraint("challenge_id", "user_id"),
        )


def downgrade(op=None):
    for table in ("puzzle_pool_waiting", "puzzle_pool_shared_flags", "puzzle_pool_variants"):
        op.drop_table(table)
