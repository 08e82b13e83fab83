"""python -m datasets (2.7) or python -m detscore (3.x): the detscore command."""
import sys

from .cli import main

sys.exit(main())
