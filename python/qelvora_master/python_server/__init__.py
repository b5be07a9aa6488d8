"""The kernel process: the kernel module, language services and their helpers."""
