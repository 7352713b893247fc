# The package file of both `talvor` and `talvor.array`. Neither package belongs to this
# distribution alone: other distributions install their own `talvor.*` packages, in the same
# folder or in another one on sys.path, and extend_path joins every such folder into the package.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
