"""Tests of the development server: stdlib unittest, real sockets on free
ports. Run from tools/devserver: python3 -m unittest discover -s tests -t ."""
