"""A short tour of the library."""
import quarvane

print("quarvane", quarvane.__version__)
print(quarvane.extension.__doc__)
