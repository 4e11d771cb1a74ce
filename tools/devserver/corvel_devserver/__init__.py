"""Local development server for Corvel: the data API over HTTP and HTTPS,
with an admin endpoint for fault control and a request log.

Everything here is written independently of the client (hashlib for MD5,
base64 for Base64), so that a client bug cannot hide behind a matching
server bug.
"""
