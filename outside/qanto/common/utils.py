"""Utilities shared by the qanto packages."""
import logging


class LogUtil:
    @staticmethod
    def get_logger(name):
        return logging.getLogger(name)
