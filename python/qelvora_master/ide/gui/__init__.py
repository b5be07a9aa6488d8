"""The IDE's GUI side; the WebSocket link ``idelink`` lives here."""
