"""Test stand-in for the caller's platform package."""
