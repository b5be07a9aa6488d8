"""Package request handlers of the routing server (``handlers``)."""
