#!/bin/sh
# Stands in for a runtime installer: the example's version 1.1 depends on it.
echo "example runtime installed ($*)"
