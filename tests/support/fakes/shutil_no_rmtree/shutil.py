"""A shutil module with copytree but no rmtree."""


def copytree(src, dst, *args, **kwargs):
    raise NotImplementedError
