"""Local stand-in for the Varnel service."""
