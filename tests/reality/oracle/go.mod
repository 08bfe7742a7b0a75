module tarvik.test/oracle

go 1.25
