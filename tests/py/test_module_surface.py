import orvane
import orvane._native as native


def test_pep249_attributes():
    assert (native.apilevel, native.threadsafety, native.paramstyle) == ("2.0", 1, "qmark")
    assert type(native.threadsafety) is int


def test_exception_hierarchy():
    assert issubclass(native.Error, Exception)
    database_error = native.IntegrityError.__bases__[0]
    assert database_error.__bases__ == (native.Error,)
    assert database_error.__qualname__ == "DatabaseError"
    for name in ("IntegrityError", "ProgrammingError", "OperationalError"):
        cls = getattr(native, name)
        assert cls.__bases__ == (database_error,)
        assert cls.__module__ == "orvane"
        assert cls.__qualname__ == name
        assert cls.__doc__
    assert native.Error.__doc__ == "Base class for all orvane errors."


def test_package_reexports_module_names():
    for name in ("apilevel", "Error", "IntegrityError", "ProgrammingError", "OperationalError"):
        assert getattr(orvane, name) is getattr(native, name)
    assert orvane.PrepareProtocol is not None
    assert isinstance(orvane.adapters, dict)


def test_module_reimport_keeps_exception_classes():
    import importlib

    before = native.Error
    importlib.reload(orvane)
    assert orvane.Error is before
