from qanto.common.utils import LogUtil

__all__ = ["LogUtil"]
