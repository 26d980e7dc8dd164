"""A short tour of the library: later steps extend it as their parts land."""
import warnings

import quarvane

print("quarvane", quarvane.__version__, "-", quarvane.extension.__doc__)
print()

# Global configuration: one object, read directly by all core code.
print(quarvane.config)
quarvane.config.grid = 0.002
quarvane.config.default_kwargs["radius"] = 5.0
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    quarvane.config.grid = 0.00001  # too small: warns and uses the minimum
print("grid after a too-small value:", quarvane.config.grid, "-", caught[0].message)
quarvane.config.grid = 0.001
print()

# Property bags: dictionary and attribute access, values stored as int, float, bytes or arrays.
props = quarvane.Properties(name="ring", radius=10.5, layers=[[1, 0], [2, 0]])
props.add_gds_property(1, "designer").add_gds_property(2, "rev A")
print(str(props))
print(repr(props))
print("radius:", props.radius, " layers:", props["layers"], " keys:", sorted(props))
print("copy equal:", props.copy() == props)
print()

# Types whose subsystems are still to come raise a clear error.
try:
    quarvane.Component("demo")
except NotImplementedError as error:
    print("Component:", error)
