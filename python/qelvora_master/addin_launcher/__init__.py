"""The add-in launcher: ``procwarden`` starts and stops the add-in server."""
