"""Clients of the zelk platform services."""
