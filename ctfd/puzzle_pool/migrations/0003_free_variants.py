"""An index of each pool's free variants in the order they are handed out,
so that a first download reads, and locks, the first free variant alone
however many are taken.

Done only where missing: on SQLite CTFd makes it from the models, and this
revision runs at every start.

Revision ID: 0003_free_variants
Revises: 0002_accounts
"""

import sqlalchemy as sa

revision = "0003_free_variants"
down_revision = "0002_accounts"
branch_labels = None
depends_on = None

FREE_INDEX = "ix_puzzle_pool_variants_free"


def upgrade(op=None):
    indexes = sa.inspect(op.get_bind()).get_indexes("puzzle_pool_variants")
    if FREE_INDEX not in {index["name"] for index in indexes}:
        op.create_index(FREE_INDEX, "puzzle_pool_variants",
                        ["challenge_id", "account_id", "number"])


def downgrade(op=None):
    op.drop_index(FREE_INDEX, table_name="puzzle_pool_variants")
