"""Numbers whose conversions say something else than the numbers they hold, for the tests that
the module reads back the numbers it stored, as its kernel does: float() of a StoredFloat is 9.0
and int() of a StoredInt is 0, whatever they were made from. Written in what Python 2.7 and 3
both read.
"""


class StoredFloat(float):
    def __float__(self):
        return 9.0


class StoredInt(int):
    def __int__(self):
        return 0

    __long__ = __int__
