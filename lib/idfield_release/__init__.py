"""What the release's stages, its publishing and its checks share in
Python: the pipeline's manifest (manifest) and a build's description of
itself (build_info). Found through PYTHONPATH, which the commands that run
them set (pipeline/stage.bash, tools/*) and pytest.ini for the tests."""
