"""python3 -m corvel_devserver: the development server's command line."""

from .main import main

if __name__ == "__main__":
    main()
