/* outer /* nested */ still */ SELECT 1 -- tail
; SELECT [odd name], "quoted" FROM (SELECT 1 AS [odd name], 2 AS "quoted") AS x