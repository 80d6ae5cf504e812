"""What the plugin tells players and captains, in one place: its pages and
the refusals it adds to CTFd's routes. Imports nothing of CTFd, so that the
tests read each text from here."""

from .names import LEFT_TEAMS_LIMIT

# A download that the database could not serve in time (every connection
# busy, or a claim that kept colliding).
BUSY = "The puzzle's pool is busy; please try again in a moment."
UNREACHABLE = "The database cannot be reached right now; please try again in a moment."
STORAGE_DOWN = ("The puzzle's file storage cannot be reached right now; please try again "
                "in a moment.")
UNSERVABLE = "This puzzle's file cannot be served. Please tell the organisers."


def exhausted_message(teams):
    # A player reads "account" where a record says "user".
    holder = "team" if teams else "account"
    return (f"Every variant of this puzzle has been handed out. Please ask the organisers: "
            f"they will add more, and your {holder}'s download will then work.")


def left_teams_message():
    """The download's refusal to a player who has disbanded its limit of
    teams that held a variant."""
    return (f"You have disbanded {LEFT_TEAMS_LIMIT} teams that held a variant of this "
            f"puzzle, the most a player may. Your downloads take no variant for another "
            f"team: ask another member of your team to download it, or ask the organisers "
            f"(they can give your team its variant, or lift your limit).")


def disband_refused_message(pool_names):
    """CTFd's disband refused to a captain at its limit, naming the pools
    whose variants the team holds."""
    return (f"Your team holds a variant of {', '.join(pool_names)}, and you have disbanded "
            f"{LEFT_TEAMS_LIMIT} teams that held one, the most a player may: ask the "
            f"organisers to disband this one.")


def not_made_a_pool_message(challenge_id, kind, own):
    """CTFd's change of a challenge into a pool refused (ctfcli's sync of a
    pool's file over a live challenge of the same name)."""
    return (f"Challenge {challenge_id} has {', '.join(own)} of its own, and stays of the type "
            f"{kind}: a pool is a challenge of its own. Give the pool's challenge.yml "
            f"another name, or delete this challenge first.")


def empty_pool_message(challenge_id):
    return (f"Challenge {challenge_id} is a pool with no variants loaded: load them "
            f"(python3 -m tools.load_pool) before it is made visible.")
