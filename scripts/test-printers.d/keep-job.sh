#!/bin/sh
# Print command of the virtual printers: called with the spooled document as $1. Writes the job ticket
# (the IPP_* variables) next to the kept document and finishes at once, so that jobs complete quickly.
{
  echo "file=$1"
  echo "CONTENT_TYPE=$CONTENT_TYPE"
  env | grep -E '^IPP_' | sort
} > "$1.ticket" 2>&1
exit 0
