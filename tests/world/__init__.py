"""The local test world of network namespaces: see world.py."""
from .world import World, helper_request, payload, payload_sha256, sweep  # noqa: F401
