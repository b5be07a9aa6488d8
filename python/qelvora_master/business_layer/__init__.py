"""The routing server: the dependency planner ``pkgplanner`` lives here."""
