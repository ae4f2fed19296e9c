import sys
from pathlib import Path

# The tests import their helpers from this folder; the module under test is the
# installed one (the source tree holds no importable build of it).
sys.path.insert(0, str(Path(__file__).resolve().parent))
