"""Publishing a release: the package repository and what it gives users, by role."""
