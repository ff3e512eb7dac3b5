"""Placeholder demo: shows the records until the local service lands."""
print("varnel_sdk demo: the local service is not available yet.")
