"""What the plugin takes from CTFd where CTFd's releases differ (it runs on
3.6, 3.7 and 3.8). Each is found by asking CTFd for what it has, a module or
a name, never by its version number: a release that moves a name keeps the
plugin working, and one that lacks what the plugin needs makes this module's
import fail, which load() reports in one line, leaving CTFd to boot without
the plugin."""

from CTFd import __version__ as CTFD_VERSION

from .names import OLDEST_CTFD

if tuple(int(part) for part in CTFD_VERSION.split(".")[:2]) < OLDEST_CTFD:
    raise ImportError(f"CTFd {CTFD_VERSION}'s interfaces of {OLDEST_CTFD[0]}.{OLDEST_CTFD[1]}",
                      name=f"the interfaces of {OLDEST_CTFD[0]}.{OLDEST_CTFD[1]}")

try:  # 3.8 keeps the settings' choices in options...
    from CTFd.constants.options import ChallengeVisibilityTypes
except ImportError:  # ...3.6 and 3.7 in config
    from CTFd.constants.config import ChallengeVisibilityTypes

try:  # 3.8's get_config falls back on the defaults of a skipped setup...
    from CTFd.constants.setup import DEFAULTS as CTFD_DEFAULTS
except ImportError:  # ...3.6's and 3.7's on none
    CTFD_DEFAULTS = {}

try:  # 3.8's challenge types answer an attempt with a ChallengeResponse...
    from CTFd.plugins.challenges import ChallengeResponse

    def verdict(right):
        return ChallengeResponse("correct", "Correct") if right else \
            ChallengeResponse("incorrect", "Incorrect")
except ImportError:  # ...3.6's and 3.7's with (correct, message)
    def verdict(right):
        return (True, "Correct") if right else (False, "Incorrect")


def admin_module(prefix):
    """The URL of a module that CTFd's own admin pages load, by the start of
    its name (its file name changes with each CTFd build), or None. 3.7's
    and 3.8's admin theme lists its modules in a manifest; 3.6's bundles
    them in scripts that are no modules, and the plugin's pages go without."""
    from CTFd.constants.assets import Assets
    try:
        manifest = Assets.manifest(theme="admin") or {}
    except TypeError:  # 3.6: the manifest of the player's theme alone
        return None
    key = next((key for key in manifest if key.startswith(prefix)), None)
    return Assets.file(key, theme="admin") if key else None


__all__ = ["ChallengeVisibilityTypes", "CTFD_DEFAULTS", "admin_module", "verdict"]
