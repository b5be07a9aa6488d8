"""The IDE process."""
